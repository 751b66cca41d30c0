// The agent's soul: the card on the Details tab and the editor with its draft through the inference call.
import { ErrorText } from '../kit/ErrorText';
import { Box, Button, Callout, Card, Flex, Skeleton, Text, TextArea } from '@radix-ui/themes';
import { useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { DRAFT_FAILED, draftSoul } from '../create/api';
import { runtimeLabel } from './labels';
import { ACCOUNT_CHANGED, getAgentRaw, patchAgent, sameAccount } from './api';
import { type Raw, str } from './screen_shared';

type SoulLoad = { phase: 'loading' } | { phase: 'ready'; soul: string } | { phase: 'failed' };

function useSoul(agent: AgentSummary, client: BackendClient) {
  const [load, setLoad] = useState<SoulLoad>({ phase: 'loading' });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const abort = new AbortController();
    setLoad({ phase: 'loading' });
    getAgentRaw(client, agent.id, abort.signal).then((raw) => {
      const meta = (raw.meta ?? {}) as Raw;
      setLoad({ phase: 'ready', soul: str(meta.soul ?? raw.soul) });
    }, () => !abort.signal.aborted && setLoad({ phase: 'failed' }));
    return () => abort.abort();
  }, [client, agent.id, tick]);
  return { load, setLoad, retry: () => setTick((n) => n + 1) };
}

export function SoulCard({ agent, client, onOpen }: { agent: AgentSummary; client: BackendClient; onOpen: () => void }) {
  const { load } = useSoul(agent, client);
  const text = load.phase === 'loading' ? 'Loading instructions…' : load.phase === 'failed' ? 'Instructions unavailable.'
    : load.soul.trim() ? load.soul.split('\n').filter((l) => l.trim()).slice(0, 2).join('\n') : 'No instructions yet.';
  return (
    <Card asChild size="1" className="kit-open-row soul-card">
      <button type="button" onClick={onOpen} data-testid="soul-card">
        <Text as="span" size="2" weight="medium" style={{ display: 'block' }}>Soul &amp; instructions</Text>
        {' '}<Text as="span" size="2" style={{ display: 'block' }}>How {agent.name} works</Text>
        {' '}<Text as="span" size="1" color="gray" style={{ display: 'block', whiteSpace: 'pre-wrap' }}>{text}</Text>
      </button>
    </Card>
  );
}

export function SoulEditor({ agent, client, onSaved }: { agent: AgentSummary; client: BackendClient; onSaved?: () => void }) {
  const { load, setLoad, retry } = useSoul(agent, client);
  const [draft, setDraft] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [drafting, setDrafting] = useState(false);
  // Any edit, cancel or account change makes a draft under way stale.
  const draftGen = useRef(0);
  const edit = (text: string) => {
    draftGen.current++;
    setDrafting(false);
    setDraft(text);
  };
  const saved = load.phase === 'ready' ? load.soul : '';
  const save = async () => {
    if (draft === null || draft === saved) return;
    setError(null);
    try {
      const text = draft;
      await patchAgent(client, agent.id, { soul: text });
      if (!(await sameAccount(client))) return setError(ACCOUNT_CHANGED);
      setLoad({ phase: 'ready', soul: text });
      setDraft(null);
      setStatus('Saved to Backend metadata.');
      onSaved?.();
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const generate = async () => {
    const gen = ++draftGen.current;
    setDrafting(true);
    setError(null);
    const role = typeof agent.meta?.role === 'string' ? agent.meta.role : null;
    try {
      const text = await draftSoul(client, { name: agent.name, role, runtime: runtimeLabel(agent.runtime), current: draft ?? saved });
      // A draft that lands after an edit or after signing in to another account is dropped.
      if (gen !== draftGen.current || !(await sameAccount(client))) return;
      setDraft(text);
    } catch (e) {
      if (gen === draftGen.current) setError(messageOf(e) || DRAFT_FAILED);
    } finally {
      if (gen === draftGen.current) setDrafting(false);
    }
  };
  return (
    <Flex direction="column" gap="3" data-testid="soul-editor" data-drafting={drafting}>
      {load.phase === 'loading' && (
        <Flex direction="column" gap="2" role="status" aria-label="Loading…">
          <Skeleton height="14px" width="80%" /><Skeleton height="14px" width="65%" /><Skeleton height="14px" width="72%" />
        </Flex>
      )}
      {load.phase === 'failed' && (
        <Callout.Root color="red" size="1" className="error">
          <Callout.Text>Instructions unavailable. <Button size="1" variant="soft" color="gray" onClick={retry}>Retry</Button></Callout.Text>
        </Callout.Root>
      )}
      {load.phase === 'ready' && draft === null && (
        <>
          <pre className="soul" data-testid="soul-text">{load.soul.trim() ? load.soul : 'No instructions yet.'}</pre>
          <Box><Button onClick={() => edit(load.soul)}>Edit instructions</Button></Box>
        </>
      )}
      {load.phase === 'ready' && draft !== null && (
        <>
          <TextArea aria-label="Instructions" rows={12} maxLength={32768} value={draft} onChange={(e) => edit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Escape') return;
              draftGen.current++;
              setDrafting(false);
              setDraft(null);
            }} />
          <Flex gap="2" wrap="wrap">
            <Button disabled={draft === saved} onClick={() => void save()}>Save instructions</Button>
            <Button variant="soft" disabled={drafting} onClick={() => void generate()}>{drafting ? 'Drafting…' : 'Generate with AI'}</Button>
          </Flex>
        </>
      )}
      {status && <Text as="p" size="2" color="gray" role="status">{status}</Text>}
      {error && <ErrorText role="alert" text={error} />}
      <Text as="p" size="1" color="gray">Stored as this agent's Backend metadata. Account profile: Settings → General.</Text>
    </Flex>
  );
}

// The conversation view's frame around the transcript: the "Connection lost." overlay of a setup
// failure, the awaiting notices that scroll to the open requests, the "Message detail" switch,
// and the hooks for a resumed session's provenance and the stored detail level.
import { useEffect, useReducer, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { LifecycleRegistry } from '../agent/lifecycle';
import type { BackendClient } from '../api/client';
import { readStorage, writeStorage } from '../api/credentials';
import type { ConversationController } from '../conversation/controller';
import {
  awaitingNotices, CHAT_MODE_KEY, headerSettingsLabel, waitLine, CHAT_PREFERENCES_EVENT, CHAT_TEXT, failureLines, offersAnotherSession, provenanceOf, readChatMode, setupFailure,
  readSimpleVersion, SIMPLE_VERSION_KEY, type ChatMode, type Provenance, type SimpleVersion,
} from './chat_state';
import { RUNNER_OFFLINE_CHAT } from '../conversation/types';
import { writeClipboard } from '../desktop/clipboard';
import { Button, Callout, Flex, Popover, Spinner, Text } from '@radix-ui/themes';
import { BellRing, ListFilter, SlidersHorizontal, Unplug } from 'lucide-react';
import { ValueSelect } from './ValueSelect';

/** A resumed session's provenance, read once from the agent's session list; a session made here is own. */
export function useProvenance(client: BackendClient, agentId: string, resumedSession: string | null): Provenance {
  const [provenance, setProvenance] = useState<Provenance>('own');
  useEffect(() => {
    if (!resumedSession) return setProvenance('own');
    const abort = new AbortController();
    client.sessionCatalogue(agentId, abort.signal).then(
      (list) => !abort.signal.aborted && setProvenance(provenanceOf(resumedSession, list)),
      () => !abort.signal.aborted && setProvenance('unavailable'));
    return () => abort.abort();
  }, [client, agentId, resumedSession]);
  return provenance;
}

/** The simple mode's version, followed as Settings changes it (here or in another window). */
export function useSimpleVersion(): SimpleVersion {
  const [version, setVersion] = useState<SimpleVersion>(() => readSimpleVersion(readStorage(SIMPLE_VERSION_KEY)));
  useEffect(() => {
    const on = () => setVersion(readSimpleVersion(readStorage(SIMPLE_VERSION_KEY)));
    const onStorage = (e: StorageEvent) => (e.key === null || e.key === SIMPLE_VERSION_KEY) && on();
    window.addEventListener(CHAT_PREFERENCES_EVENT, on);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(CHAT_PREFERENCES_EVENT, on);
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return version;
}

export function useChatMode(): [ChatMode, (mode: ChatMode) => void] {
  const [mode, setMode] = useState<ChatMode>(() => readChatMode(readStorage(CHAT_MODE_KEY)));
  useEffect(() => {
    const on = () => setMode(readChatMode(readStorage(CHAT_MODE_KEY)));
    window.addEventListener(CHAT_PREFERENCES_EVENT, on);
    return () => window.removeEventListener(CHAT_PREFERENCES_EVENT, on);
  }, []);
  return [mode, (next) => {
    writeStorage(CHAT_MODE_KEY, next);
    setMode(next);
    window.dispatchEvent(new CustomEvent(CHAT_PREFERENCES_EVENT));
  }];
}

export function MessageDetail({ mode, onMode }: { mode: ChatMode; onMode(mode: ChatMode): void }) {
  const [open, setOpen] = useState(false);
  const choose = (next: ChatMode) => {
    onMode(next);
    setOpen(false);
  };
  return (
    <span className="message-detail" data-mode={mode}>
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger>
          <Button size="1" variant="ghost" color="gray" aria-expanded={open}><ListFilter size={14} aria-hidden="true" />Message detail</Button>
        </Popover.Trigger>
        <Popover.Content size="1" align="end" aria-label="Message detail">
          <Flex role="group" direction="column" gap="1">
            <Button size="2" variant={mode === 'detailed' ? 'soft' : 'ghost'} color={mode === 'detailed' ? undefined : 'gray'} aria-pressed={mode === 'detailed'}
              title="Show tool calls and thinking" onClick={() => choose('detailed')} className="menu-choice">Detailed</Button>
            <Button size="2" variant={mode === 'simple' ? 'soft' : 'ghost'} color={mode === 'simple' ? undefined : 'gray'} aria-pressed={mode === 'simple'}
              title="Hide tool calls" onClick={() => choose('simple')} className="menu-choice">Simple</Button>
          </Flex>
        </Popover.Content>
      </Popover.Root>
    </span>
  );
}

/** The setup failure overlay; dismissed until the next failure. */
export function ConnectionLost({ c }: { c: ConversationController & { failure?: unknown } }) {
  const [dismissed, setDismissed] = useState<unknown>(null);
  const [copied, setCopied] = useState(false);
  if (c.phase !== 'error' || !c.error || c.error === RUNNER_OFFLINE_CHAT) return null;
  const failure = c.failure ?? c.error;
  if (dismissed === failure) return null;
  const { entries, kind } = setupFailure(c.failure ?? null);
  const details = [c.error, ...failureLines(entries)].join('\n');
  const another = offersAnotherSession(c.stage, kind);
  return (
    <Callout.Root className="overlay connection-lost" color="red" variant="surface" role="alertdialog" aria-label={CHAT_TEXT.connectionLost} data-testid="connection-lost">
      <Callout.Icon><Unplug size={16} aria-hidden="true" /></Callout.Icon>
      <Flex direction="column" gap="2" minWidth="0">
        <Text as="p" size="2" weight="bold">{CHAT_TEXT.connectionLost}</Text>
        <Text as="p" size="2" className="error">{c.error}</Text>
        <details className="details">
          <summary>Details</summary>
          <pre className="details-text" data-testid="failure-details">{details}</pre>
          <Button size="1" variant="soft" color="gray" mt="2" onClick={() => void writeClipboard(details).then(() => setCopied(true), () => {})}>{copied ? 'Copied' : 'Copy details'}</Button>
        </details>
        {another && <Text as="p" size="2" className="hint">{CHAT_TEXT.anotherNote}</Text>}
        <Flex gap="2" wrap="wrap">
          {another ? <Button size="2" onClick={() => void c.retry()}>Create another session</Button> : <Button size="2" onClick={() => void c.retry()}>Retry</Button>}
          <Button size="2" variant="soft" color="gray" onClick={() => setDismissed(failure)}>Dismiss error</Button>
        </Flex>
      </Flex>
    </Callout.Root>
  );
}

/** "Awaiting approval · n — Review" and "Awaiting your answer · n — Review": each scrolls to the bottom. */
export function AwaitingNotices({ approvals, answers, bottom }: { approvals: number; answers: number; bottom(): void }) {
  return (
    <>
      {awaitingNotices(approvals, answers).map((text) => (
        <Button key={text} size="2" variant="soft" color="amber" highContrast className="notice" data-testid="awaiting" onClick={bottom}><BellRing size={14} aria-hidden="true" />{text}</Button>
      ))}
    </>
  );
}

/** The line above the transcript while the agent or the connection is awaited; a lifecycle failure offers Retry. */
export function ChatWaitLine({ c, agent, lifecycle }: { c: ConversationController; agent: AgentSummary; lifecycle?: LifecycleRegistry }) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [held, setHeld] = useState<ReturnType<LifecycleRegistry['acquire']> | null>(null);
  useEffect(() => {
    if (!lifecycle) return;
    const h = lifecycle.acquire(agent.id);
    const off = h.controller.subscribe(render);
    setHeld(h);
    return () => {
      off();
      h.release();
      setHeld(null);
    };
  }, [lifecycle, agent.id]);
  const s = held?.controller.state;
  const line = waitLine({
    name: agent.name, state: s?.observed ?? agent.state, phase: c.phase, stageLabel: c.stageLabel,
    operation: s && (s.name === 'Applying' || s.name === 'Settling') ? s.op.kind : null,
    failure: s?.name === 'Failed' ? s.message : null,
    agentError: agent.error ?? null,
  });
  if (!line) return null;
  return (
    <Flex className={`wait-line ${line.retry ? 'error' : 'hint'}`} data-testid="stage" role={line.retry ? 'alert' : 'status'} align="center" gap="2" wrap="wrap">
      {!line.retry && <Spinner size="1" />}
      <span>{line.text}</span> {line.retry && <Button size="1" variant="soft" color="red" onClick={() => held?.controller.retry()}>Retry</Button>}
    </Flex>
  );
}

/** The header's settings button, labelled with the model, effort, thinking and tool mode; it opens the session's options. */
export function SessionSettingsButton({ c }: { c: ConversationController }) {
  const [open, setOpen] = useState(false);
  const label = headerSettingsLabel(c.configOptions, c.toolMode);
  const choices = c.configOptions.filter((o) => o.options?.length);
  return (
    <span className="session-settings" data-testid="session-settings">
      {/* Named apart from the app's own Settings button, which shares the word; so that the name holds
          what the button shows, that word stands beside the button rather than in it. */}
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger>
          <Button size="1" variant="ghost" color="gray" aria-expanded={open} aria-label={label === 'Settings' ? 'Session options' : `Session options · ${label}`}>
            <SlidersHorizontal size={14} aria-hidden="true" />{label !== 'Settings' && <span className="session-settings-label">{label}</span>}
          </Button>
        </Popover.Trigger>
        {label === 'Settings' && <span className="session-settings-label session-settings-word" aria-hidden="true" onClick={() => setOpen(!open)}>{label}</span>}
        <Popover.Content size="2" align="start" maxWidth="min(360px, 92vw)">
          <Flex role="group" aria-label="Session options" direction="column" gap="3">
            {choices.length === 0 && <Text size="2" className="hint">No options for this session.</Text>}
            {choices.map((o) => (
              <Flex key={o.id} direction="column" gap="1">
                <Text size="1" weight="medium" color="gray" aria-hidden="true">{o.name}</Text>
                <ValueSelect label={`Session ${o.name}`} value={c.pendingOptions.get(o.id) ?? String(o.currentValue ?? '')}
                  options={o.options!.map((v) => ({ value: v.value, label: v.name ?? v.value }))} onChange={(v) => c.chooseOption(o.id, v)} />
              </Flex>
            ))}
          </Flex>
        </Popover.Content>
      </Popover.Root>
    </span>
  );
}

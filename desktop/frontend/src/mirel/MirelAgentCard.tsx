// The per-agent Mirel card: the agent's relay-identity line, the on/off switch (only while the
// agent is stopped), the relay picker with "Apply" for a relay change and "Retry" for a pending
// one; it reads the identity only once opened, and reloads whenever the owner identity or a setup
// changes.
import { ErrorText } from '../kit/ErrorText';
import { Button, Card, Flex, Select, Spinner, Switch, Text } from '@radix-ui/themes';
import { Radio, RotateCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { MIREL_RELAY_URLS } from '../config/hosts';
import { desktopCalls, readAgentView, setMirel, type AgentMirelView } from './agent';
import { relayLabel } from './rules';
import './mirel.css';

export function MirelAgentCard(props: { client: BackendClient; agent: AgentSummary; onAgent?(agent: unknown): void }) {
  const [open, setOpen] = useState(false);
  return (
    <section className="mirel-agent" aria-label="Mirel for this agent">
      <Button size="2" variant="soft" color="gray" aria-expanded={open} onClick={() => setOpen(!open)}><Radio size={15} aria-hidden="true" />Mirel</Button>
      {open && <MirelAgentBody key={props.agent.id} {...props} />}
    </section>
  );
}

function MirelAgentBody({ client, agent, onAgent }: { client: BackendClient; agent: AgentSummary; onAgent?(agent: unknown): void }) {
  const [view, setView] = useState<AgentMirelView | null>(null);
  const [relay, setRelay] = useState<string>(MIREL_RELAY_URLS[0]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const latest = useRef(client);
  latest.current = client;
  const load = useCallback(() => {
    let gone = false;
    readAgentView(client, desktopCalls, agent, () => latest.current).then((v) => {
      if (gone) return;
      setView(v);
      setRelay(v.relay);
    }, () => {});
    return () => {
      gone = true;
    };
  }, [client, agent]);
  useEffect(() => {
    const stop = load();
    const on = () => load();
    window.addEventListener('quellan-mirel-changed', on);
    return () => {
      stop();
      window.removeEventListener('quellan-mirel-changed', on);
    };
  }, [load]);
  const run = async (enable: boolean) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const result = await setMirel(client, desktopCalls, agent, { enable, relay }, () => latest.current);
      if ('error' in result) setError(result.error);
      else onAgent?.(result.agent);
    } finally {
      setBusy(false);
    }
  };
  const line = view?.line ?? 'Loading…';
  const canToggle = Boolean(view && desktopCalls.desktop && view.eligible && view.stopped);
  const relayChanged = Boolean(view?.enabled && view.binding?.relay && view.binding.relay !== relay);
  return (
    <Card size="1" className="mirel-agent-body">
      <Flex direction="column" gap="2" align="start">
        <Flex align="center" gap="2">
          {!view && <Spinner size="1" />}
          <Text size="2" data-testid="mirel-agent-line">{line}</Text>
        </Flex>
        {canToggle && view && (
          <>
            <Text as="label" size="2" className="mirel-agent-switch">
              <Switch aria-label="Mirel for this agent" checked={view.enabled} disabled={busy} onCheckedChange={(on) => void run(on)} />
              Mirel for this agent
              {busy && <Spinner size="1" />}
            </Text>
            <Select.Root value={relay} disabled={busy} onValueChange={setRelay}>
              <Select.Trigger aria-label="Mirel relay" />
              <Select.Content position="popper">
                {MIREL_RELAY_URLS.map((url) => <Select.Item key={url} value={url}>{relayLabel(url)}</Select.Item>)}
              </Select.Content>
            </Select.Root>
            {(relayChanged || view.pending) && (
              <Flex gap="2" wrap="wrap">
                {relayChanged && <Button variant="solid" disabled={busy} onClick={() => void run(true)}>Apply</Button>}
                {view.pending && <Button variant="soft" color="gray" disabled={busy} onClick={() => void run((view.binding as { desired_enabled?: boolean } | null)?.desired_enabled !== false)}><RotateCw size={14} aria-hidden="true" />Retry</Button>}
              </Flex>
            )}
          </>
        )}
        {error && <ErrorText role="alert" data-testid="mirel-agent-error" text={error} />}
      </Flex>
    </Card>
  );
}

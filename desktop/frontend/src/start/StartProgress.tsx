// The line a conversation shows while its agent is brought up from the UI: the two-step progress
// text of the current phase, then the start's failure (a slow start, a deleted agent, a refusal).
import { useEffect, useSyncExternalStore } from 'react';
import { Callout, Flex, Spinner, Text } from '@radix-ui/themes';
import { CircleAlert } from 'lucide-react';
import type { AgentSummary } from '../api/agents';
import { progressPhase, progressText, startWaits, useProgressTick } from '../agent/start_wait';

export function StartProgress({ agent, chatPhase }: { agent: AgentSummary; chatPhase: string }) {
  useSyncExternalStore(startWaits.subscribe, startWaits.snapshot);
  const record = startWaits.get(agent.id);
  const phase = progressPhase(agent.state);
  const waiting = Boolean(record && record.outcome === null);
  // The phase follows the agent; the wait is over once its conversation stops connecting.
  const over = waiting && phase === 'connecting' && record!.phase === 'connecting' && chatPhase !== 'connecting' && chatPhase !== 'stopped';
  useEffect(() => {
    if (!waiting) return;
    if (over) return startWaits.end(agent.id);
    if (record!.phase !== phase) startWaits.phase(agent.id, phase);
  }, [waiting, over, phase, record, agent.id]);
  useProgressTick(waiting);
  if (!record) return null;
  if (record.outcome !== null) {
    return (
      <Callout.Root color="red" role="alert" data-testid="start-outcome">
        <Callout.Icon><CircleAlert size={16} /></Callout.Icon>
        <Callout.Text>{record.outcome}</Callout.Text>
      </Callout.Root>
    );
  }
  return (
    <Flex align="center" gap="2" role="status" data-testid="start-progress">
      <Spinner />
      <Text size="2" color="gray">{progressText(record.phase, Date.now() - record.since)}</Text>
    </Flex>
  );
}

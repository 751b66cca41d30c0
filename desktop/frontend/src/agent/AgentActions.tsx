// The agent's lifecycle buttons (start, stop, restart, archive, restore, delete). Every press goes
// through the agent's lifecycle controller, which confirms the result against the roster; the bar
// shows the step in progress and a failure with its Retry.
import type { AgentSummary } from '../api/agents';
import { Badge, Box, Button, Callout, Flex, Spinner, Text } from '@radix-ui/themes';
import { Archive, ArchiveRestore, Play, RotateCw, Square, Trash2, type LucideIcon } from 'lucide-react';
import { useHeldLifecycle } from './useHeldLifecycle';
import { ErrorState } from '../kit/states';
import { plainError } from '../kit/plain_error';
import { STEP_LABELS, type LifecycleKind, type LifecycleRegistry } from './lifecycle';

const ACTIONS: Array<{ kind: LifecycleKind; label: string; icon: LucideIcon }> = [
  { kind: 'start', label: 'Start agent', icon: Play },
  { kind: 'stop', label: 'Stop agent', icon: Square },
  { kind: 'restart', label: 'Restart agent', icon: RotateCw },
  { kind: 'archive', label: 'Archive agent', icon: Archive },
  { kind: 'restore', label: 'Restore agent', icon: ArchiveRestore },
  { kind: 'delete', label: 'Delete agent', icon: Trash2 },
];

/** `armDelete` opens with the delete confirmation showing (a delete requested elsewhere). */
export function AgentActions({ agent, registry, armDelete = false }: { agent: AgentSummary; registry: LifecycleRegistry; armDelete?: boolean }) {
  const { held, confirmDelete, setConfirmDelete } = useHeldLifecycle(agent.id, registry, armDelete);
  if (!held) return null;
  const c = held.controller;
  const s = c.state;
  const observed = s.observed ?? agent.state;
  const step = s.name === 'Applying' || s.name === 'Settling' ? s.step : null;
  const shown = ACTIONS.filter((a) => (a.kind !== 'delete' || !confirmDelete) && c.can(a.kind));
  // Starting a stopped agent, or restoring an archived one, is what the screen is for; the rest are soft.
  const primary = shown.find((a) => a.kind === 'start' || a.kind === 'restore')?.kind;
  return (
    <Flex direction="column" gap="3" minWidth="0" className="agent-actions" data-testid="agent-actions" data-lifecycle={s.name} data-observed={observed}>
      <Flex align="center" gap="2" wrap="wrap">
        <Text size="2" weight="medium" data-testid="agent-state">{agent.name} · {observed}</Text>
        {step && <Badge variant="soft" color="blue" radius="full"><Spinner size="1" /><span data-testid="lifecycle-step">{STEP_LABELS[step]}…</span></Badge>}
      </Flex>
      {shown.length > 0 && (
        <Flex gap="2" wrap="wrap">
          {shown.map((a) => (
            <Button key={a.kind} variant={a.kind === primary ? 'solid' : 'soft'} color={a.kind === 'delete' ? 'red' : a.kind === primary ? undefined : 'gray'} onClick={() => {
              if (a.kind === 'delete') return setConfirmDelete(true);
              c.request({ kind: a.kind } as Parameters<typeof c.request>[0]);
            }}><a.icon size={15} aria-hidden="true" />{a.label}</Button>
          ))}
        </Flex>
      )}
      {confirmDelete && c.can('delete') && (
        <Callout.Root color="red" variant="surface" role="group" aria-label={`Delete ${agent.name}?`}>
          <Callout.Icon><Trash2 size={16} aria-hidden="true" /></Callout.Icon>
          <Flex direction="column" gap="2">
            <Text as="p" size="2" weight="medium">Delete {agent.name}?</Text>
            <Flex gap="2" wrap="wrap">
              <Button color="red" variant="solid" onClick={() => {
                setConfirmDelete(false);
                c.request({ kind: 'delete' });
              }}>Confirm delete</Button>
              <Button variant="soft" color="gray" onClick={() => setConfirmDelete(false)}>Cancel</Button>
            </Flex>
          </Flex>
        </Callout.Root>
      )}
      {c.failure && (
        <Box data-testid="lifecycle-failure">
          <ErrorState title={plainError(c.failure).title} detail={plainError(c.failure).detail}
            action={<Button size="1" variant="soft" color="gray" onClick={() => c.retry()}>Retry</Button>} />
        </Box>
      )}
    </Flex>
  );
}

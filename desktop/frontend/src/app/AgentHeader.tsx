// The conversation's agent header: avatar, name and state badge, the step in progress or a failure
// with its Retry, and the lifecycle actions (start or restore in reach, the rest in a menu; a
// delete asks first). Every press goes through the agent's lifecycle controller.
import type { ReactNode } from 'react';
import { AlertDialog, Button, DropdownMenu, Flex, IconButton, Spinner, Text, Tooltip } from '@radix-ui/themes';
import { Archive, ArchiveRestore, EllipsisVertical, Play, RotateCcw, Square, Trash2 } from 'lucide-react';
import type { AgentSummary } from '../api/agents';
import { useHeldLifecycle } from '../agent/useHeldLifecycle';
import { STEP_LABELS, type LifecycleKind, type LifecycleRegistry } from '../agent/lifecycle';
import { AgentAvatar } from '../kit/AgentAvatar';
import { StateBadge } from '../kit/StateBadge';

const ACTIONS: Array<{ kind: LifecycleKind; label: string; icon: ReactNode }> = [
  { kind: 'start', label: 'Start agent', icon: <Play size={15} /> },
  { kind: 'stop', label: 'Stop agent', icon: <Square size={15} /> },
  { kind: 'restart', label: 'Restart agent', icon: <RotateCcw size={15} /> },
  { kind: 'archive', label: 'Archive agent', icon: <Archive size={15} /> },
  { kind: 'restore', label: 'Restore agent', icon: <ArchiveRestore size={15} /> },
  { kind: 'delete', label: 'Delete agent', icon: <Trash2 size={15} /> },
];
// Shown as a button beside the menu when offered: what a stopped or archived agent needs next.
const IN_REACH: LifecycleKind[] = ['start', 'restore'];

export function AgentHeader({ agent, registry, children }: { agent: AgentSummary; registry: LifecycleRegistry; children?: ReactNode }) {
  const { held, confirmDelete, setConfirmDelete } = useHeldLifecycle(agent.id, registry);
  if (!held) return null;
  const c = held.controller;
  const s = c.state;
  const observed = s.observed ?? agent.state;
  const step = s.name === 'Applying' || s.name === 'Settling' ? s.step : null;
  const offered = ACTIONS.filter((a) => c.can(a.kind));
  const inReach = offered.filter((a) => IN_REACH.includes(a.kind));
  const inMenu = offered.filter((a) => !IN_REACH.includes(a.kind));
  const request = (kind: LifecycleKind) => {
    if (kind === 'delete') return setConfirmDelete(true);
    c.request({ kind } as Parameters<typeof c.request>[0]);
  };
  return (
    <header className="agent-header">
    <div className="agent-header-main" data-testid="agent-actions" data-lifecycle={s.name} data-observed={observed}>
      <Flex align="center" gap="3" className="agent-header-who">
        <AgentAvatar agent={agent} size={32} />
        <Flex direction="column" gap="1" minWidth="0">
          <Text as="div" size="3" weight="bold" className="agent-header-name" data-testid="agent-state">
            {agent.name}
          </Text>
          <Flex align="center" gap="2" wrap="wrap">
            <StateBadge state={observed} />
            {step && <Text size="1" color="gray" data-testid="lifecycle-step"><Spinner size="1" style={{ display: 'inline-block', verticalAlign: 'middle', marginRight: 4 }} />{STEP_LABELS[step]}…</Text>}
          </Flex>
        </Flex>
      </Flex>
      <Flex align="center" gap="2" className="agent-header-actions" wrap="wrap" justify="end">
        {inReach.map((a) => (
          <Button key={a.kind} size="2" variant={a.kind === 'start' ? 'solid' : 'soft'} onClick={() => request(a.kind)}>{a.icon}{a.label}</Button>
        ))}
        {inMenu.length > 0 && (
          <DropdownMenu.Root modal={false}>
            <Tooltip content="Agent actions">
              <DropdownMenu.Trigger>
                <IconButton variant="ghost" color="gray" size="2" aria-label="Agent actions"><EllipsisVertical size={18} /></IconButton>
              </DropdownMenu.Trigger>
            </Tooltip>
            <DropdownMenu.Content align="end">
              {inMenu.map((a) => (
                <DropdownMenu.Item key={a.kind} color={a.kind === 'delete' ? 'red' : undefined} onSelect={() => request(a.kind)}>
                  {a.icon}{a.label}
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Content>
          </DropdownMenu.Root>
        )}
      </Flex>
      {c.failure && (
        <Text as="p" size="2" className="error agent-header-failure" role="alert" data-testid="lifecycle-failure">
          {c.failure} <Button size="1" variant="soft" color="red" onClick={() => c.retry()}>Retry</Button>
        </Text>
      )}
    </div>
      {children}
      <AlertDialog.Root open={confirmDelete && c.can('delete')} onOpenChange={setConfirmDelete}>
        <AlertDialog.Content maxWidth="420px">
          <AlertDialog.Title>Delete {agent.name}?</AlertDialog.Title>
          <AlertDialog.Description size="2">Permanently delete this agent.</AlertDialog.Description>
          <Flex gap="3" mt="4" justify="end">
            <AlertDialog.Cancel><Button variant="soft" color="gray">Cancel</Button></AlertDialog.Cancel>
            <AlertDialog.Action>
              <Button color="red" onClick={() => {
                setConfirmDelete(false);
                c.request({ kind: 'delete' });
              }}>Confirm delete</Button>
            </AlertDialog.Action>
          </Flex>
        </AlertDialog.Content>
      </AlertDialog.Root>
    </header>
  );
}

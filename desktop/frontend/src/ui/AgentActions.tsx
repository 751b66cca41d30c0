// The agent's lifecycle buttons (start, stop, restart, archive, restore, delete). Every press goes
// through the agent's lifecycle controller, which confirms the result against the roster; the bar
// shows the step in progress and a failure with its Retry.
import type { AgentSummary } from '../api/agents';
import { useHeldLifecycle } from './useHeldLifecycle';
import { STEP_LABELS, type LifecycleKind, type LifecycleRegistry } from '../agent/lifecycle';

const ACTIONS: Array<{ kind: LifecycleKind; label: string }> = [
  { kind: 'start', label: 'Start agent' },
  { kind: 'stop', label: 'Stop agent' },
  { kind: 'restart', label: 'Restart agent' },
  { kind: 'archive', label: 'Archive agent' },
  { kind: 'restore', label: 'Restore agent' },
  { kind: 'delete', label: 'Delete agent' },
];

/** `armDelete` opens with the delete confirmation showing (a delete requested elsewhere). */
export function AgentActions({ agent, registry, armDelete = false }: { agent: AgentSummary; registry: LifecycleRegistry; armDelete?: boolean }) {
  const { held, confirmDelete, setConfirmDelete } = useHeldLifecycle(agent.id, registry, armDelete);
  if (!held) return null;
  const c = held.controller;
  const s = c.state;
  const observed = s.observed ?? agent.state;
  const step = s.name === 'Applying' || s.name === 'Settling' ? s.step : null;
  return (
    <div className="agent-actions row" data-testid="agent-actions" data-lifecycle={s.name} data-observed={observed}>
      <span data-testid="agent-state">{agent.name} · {observed}</span>
      {step && <span className="hint" data-testid="lifecycle-step">{STEP_LABELS[step]}…</span>}
      {ACTIONS.filter((a) => a.kind !== 'delete' || !confirmDelete).map((a) => (
        c.can(a.kind) ? (
          <button key={a.kind} className="plain" onClick={() => {
            if (a.kind === 'delete') return setConfirmDelete(true);
            c.request({ kind: a.kind } as Parameters<typeof c.request>[0]);
          }}>{a.label}</button>
        ) : null
      ))}
      {confirmDelete && c.can('delete') && (
        <>
          <span>Delete {agent.name}?</span>
          <button className="danger" onClick={() => {
            setConfirmDelete(false);
            c.request({ kind: 'delete' });
          }}>Confirm delete</button>
          <button className="plain" onClick={() => setConfirmDelete(false)}>Cancel</button>
        </>
      )}
      {c.failure && (
        <span className="error" role="alert" data-testid="lifecycle-failure">
          {c.failure} <button onClick={() => c.retry()}>Retry</button>
        </span>
      )}
    </div>
  );
}

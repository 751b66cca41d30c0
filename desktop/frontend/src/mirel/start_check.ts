// The relay-identity check the lifecycle controller runs before starting an agent: an agent with
// Mirel on starts only from the desktop that holds its launch recovery record, with the owner
// identity ready and no setup left pending. Other agents are "allowed".
import type { AgentSummary } from '../api/agents';
import { checkStart, type Binding } from './rules';

export function mirelEnabled(agent: AgentSummary | null): boolean {
  const integrations = (agent?.meta?.integrations ?? null) as { mirel?: { enabled?: unknown } } | null;
  // The roster's summary carries `launchConfig`; a raw agent record `launch_config`.
  const raw = agent as { launchConfig?: unknown; launch_config?: unknown } | null;
  const launch = (raw?.launchConfig ?? raw?.launch_config) as { env?: Record<string, string> } | null | undefined;
  return integrations?.mirel?.enabled === true || Boolean(launch?.env?.MIREL_RELAY_URL);
}

export interface StartCheckDeps {
  desktop: boolean;
  dispatch<T = unknown>(action: Record<string, unknown>): Promise<T>;
  /** The per-agent ticket and scope (a failure is its own refusal text). */
  scoped(agent: AgentSummary): Promise<{ ticket: string; scope: string }>;
  pending(agentId: string): boolean;
}

export async function mirelStartCheck(agent: AgentSummary | null, deps: StartCheckDeps): Promise<string> {
  if (!agent || !mirelEnabled(agent)) return 'allowed';
  if (!deps.desktop) return checkStart({ desktop: false, status: '', binding: null, pending: false })!;
  const status = await deps.dispatch<{ status?: string }>({ kind: 'status' }).then((s) => s?.status ?? 'desktop-only', () => 'desktop-only');
  let binding: Binding | null = null;
  try {
    const view = await deps.dispatch<{ binding?: Binding | null; pending?: boolean } | null>({ kind: 'agent', ...(await deps.scoped(agent)) });
    binding = view?.binding ?? (view ? (view as Binding) : null);
    if (view?.pending) return checkStart({ desktop: true, status, binding, pending: true }) ?? 'allowed';
  } catch (error) {
    return (error as Error).message || checkStart({ desktop: true, status, binding: null, pending: false })!;
  }
  return checkStart({ desktop: true, status, binding, pending: deps.pending(agent.id) }) ?? 'allowed';
}

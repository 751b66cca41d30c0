// Mirel for one agent: the scoped session (ticket, scope and the account checks around every
// step), the agent view the card shows, turning Mirel on (the enable flow) or off (`disabling`,
// the original launch settings restored, `finish`), the start check the lifecycle buttons run,
// and the setups of this window that failed or still run.
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { agentsBase, agentsWsBase } from '../api/endpoints';
import { inDesktop, invoke } from '../ipc/ipc';
import { MIREL_RELAY_URLS } from '../config/hosts';
import { MIREL_SETTING_CHANGED, restoreLaunchConfig, type LaunchConfig } from '../rules/mirel';
import { enableMirel, type EnableDeps } from './enable';
import {
  agentCardLine, agentScope, agentStatus, checkToggle, CODING_RUNTIMES, failureText, identityContext, MIREL_TEXT, mirelWork, type Binding,
} from './rules';
import { mirelEnabled, mirelStartCheck } from './start_check';

export const DISABLE_CHANGED = 'A Mirel-owned launch setting changed. Restore that setting before disabling Mirel.';

/** Agents whose setup runs in this window or failed here: they count as pending. */
export const mirelPending = new Set<string>();
const running = new Set<string>();

export interface MirelCalls {
  dispatch<T = unknown>(action: Record<string, unknown>): Promise<T>;
  desktop: boolean;
}

export const desktopCalls: MirelCalls = {
  dispatch: <T,>(action: Record<string, unknown>) => invoke<T>('plugin:mirel-identity|dispatch', { action }),
  get desktop() { return inDesktop(); },
};

type Raw = Record<string, unknown>;

/** The agent's full record: the roster's summary leaves out the owner and the launch secrets the rewrite keeps. */
const rawAgent = (client: BackendClient, id: string) => client.agents.request<Raw>({ path: `/deployments/${encodeURIComponent(id)}` });

const ownerOf = (raw: Raw) => {
  const id = raw.owner_user_id ?? raw.user_id ?? raw.owner_id;
  return typeof id === 'string' && id ? id : null;
};

/**
 * The per-agent session of one operation: `begin` for this backend and credential, the agent's
 * scope, and `still()`, which fails once the token, base or account-change generation moved.
 */
export async function scopedSession(client: BackendClient, calls: MirelCalls, agent: Raw, current: () => BackendClient | null) {
  const base = agentsBase(client.credentials.api_base);
  const token = client.credentials.token;
  const generation = mirelWork.removals;
  const still = () => {
    const now = current();
    if (!now || now.credentials.token !== token || agentsBase(now.credentials.api_base) !== base || mirelWork.removals !== generation) {
      throw new Error(MIREL_TEXT.changed);
    }
  };
  const scope = await agentScope(base, ownerOf(agent), String(agent.id));
  if ('error' in scope) throw new Error(scope.error);
  const ticket = await calls.dispatch<string>({ kind: 'begin', context: await identityContext(base, token) });
  still();
  return { ticket, scope: scope.scope, still, base };
}

export interface AgentMirelView {
  status: string;
  binding: Binding | null;
  enabled: boolean;
  pending: boolean;
  managed: boolean;
  eligible: boolean;
  stopped: boolean;
  relay: string;
  line: string;
}

const launchOf = (raw: Raw) => (raw.launch_config && typeof raw.launch_config === 'object' ? raw.launch_config : {}) as LaunchConfig;
const executorOf = (raw: Raw) => {
  const l = launchOf(raw) as { executor?: unknown };
  const runner = raw.runner as { executor?: unknown } | null | undefined;
  return String(l.executor ?? runner?.executor ?? '') || null;
};

export async function readAgentView(client: BackendClient, calls: MirelCalls, summary: AgentSummary, current: () => BackendClient | null,
  record?: Raw): Promise<AgentMirelView> {
  const agent = record ?? await rawAgent(client, summary.id).catch(() => ({ ...summary, launch_config: summary.launchConfig }) as unknown as Raw);
  const eligible = typeof agent.runtime === 'string' && CODING_RUNTIMES.includes(agent.runtime) && executorOf(agent) !== 'process';
  const enabled = mirelEnabled(agent as never);
  const stopped = String(agent.state ?? '').toUpperCase() === 'STOPPED';
  const base = { enabled, eligible, stopped, managed: false, binding: null, relay: MIREL_RELAY_URLS[0] };
  if (!calls.desktop) {
    return { ...base, status: 'desktop-only', pending: false, line: agentCardLine({ loading: false, desktop: false, running: !stopped, eligible, status: 'desktop-only', pending: false, managedElsewhere: false, enabled }) };
  }
  const identity = await calls.dispatch<{ status?: string; public_key?: string | null }>({ kind: 'status' }).catch(() => ({ status: 'desktop-only', public_key: null }));
  let binding: Binding | null = null;
  let failed = false;
  try {
    const s = await scopedSession(client, calls, agent, current);
    binding = await calls.dispatch<Binding | null>({ kind: 'agent', ticket: s.ticket, scope: s.scope });
  } catch {
    failed = true;
  }
  const status = agentStatus(identity.status ?? 'desktop-only', identity.public_key ?? null, binding, failed);
  const pending = Boolean(binding?.pending) || mirelPending.has(summary.id) || running.has(summary.id);
  const managedElsewhere = enabled && !binding && status === 'ready';
  return {
    status, binding, enabled, pending, managed: Boolean(binding), eligible, stopped, relay: binding?.relay ?? MIREL_RELAY_URLS[0],
    line: agentCardLine({ loading: false, desktop: true, running: !stopped, eligible, status, pending, managedElsewhere, enabled }),
  };
}

export interface ToggleInput {
  enable: boolean;
  relay: string;
  /** A freshly created agent has not run yet: it counts as stopped. */
  created?: boolean;
  fetchImpl?: typeof fetch;
}

/** Turns Mirel on or off; refusals come before any change, failures come back as the card's text. */
export async function setMirel(client: BackendClient, calls: MirelCalls, summary: AgentSummary, input: ToggleInput,
  current: () => BackendClient | null): Promise<{ agent: unknown } | { error: string }> {
  if (running.has(summary.id)) return { error: MIREL_TEXT.inProgress };
  let agent: Raw;
  try {
    agent = await rawAgent(client, summary.id);
  } catch (e) {
    return { error: failureText(e) };
  }
  const view = await readAgentView(client, calls, summary, current, agent);
  const refused = checkToggle({
    state: input.created ? 'STOPPED' : String(agent.state ?? '').toUpperCase(), runtime: typeof agent.runtime === 'string' ? agent.runtime : null,
    size: String(agent.requested_size ?? agent.size ?? '') || null, runner: agent.runner, executor: executorOf(agent), mirelEnabled: view.enabled,
  }, input.enable, { status: view.status, binding: view.binding, relay: input.relay, busy: running.has(summary.id), pendingRelay: view.binding?.pending ? view.binding.relay ?? null : null });
  if (refused) return { error: refused };
  let restored: LaunchConfig | null = null;
  if (!input.enable) {
    const b = view.binding as { original?: LaunchConfig; applied?: LaunchConfig } | null;
    try {
      restored = restoreLaunchConfig(launchOf(agent), b?.applied ?? launchOf(agent), b?.original ?? {});
    } catch (e) {
      if ((e as Error).message === MIREL_SETTING_CHANGED) return { error: DISABLE_CHANGED };
      throw e;
    }
  }
  const id = summary.id;
  running.add(id);
  mirelWork.running++;
  try {
    const s = await scopedSession(client, calls, agent, current);
    const scoped = { ticket: s.ticket, scope: s.scope };
    const update = async (body: Record<string, unknown>) => {
      await client.agents.request({ method: 'PATCH', path: `/deployments/${encodeURIComponent(id)}`, json: body, attempts: 1 });
    };
    let result: unknown;
    if (input.enable) {
      const doFetch = input.fetchImpl ?? fetch;
      const deps: EnableDeps = {
        dispatch: calls.dispatch,
        updateAgent: update,
        readAgent: () => client.getAgent(id),
        async post(url, body, headers, signal) {
          const r = await doFetch(url, { method: 'POST', body, headers, signal, redirect: 'error' });
          return { status: r.status, body: await r.json().catch(() => null) };
        },
        still: s.still,
      };
      const b = view.binding as { applied?: LaunchConfig | null; original?: LaunchConfig | null; pending?: boolean } | null;
      // An applied change undone first: `original` is always the agent's own settings.
      const current = b?.applied && b.original && mirelEnabled(agent as never) ? safeRestore(launchOf(agent), b.applied, b.original as LaunchConfig) : launchOf(agent);
      result = await enableMirel(deps, {
        ...scoped, name: String(agent.display_name || agent.name || id), relay: input.relay, runtime: String(agent.runtime ?? ''), current,
        agentsWsBase: agentsWsBase(s.base), processExecutor: executorOf(agent) === 'process', pendingLaunch: b?.pending ? b.applied ?? null : null,
      });
    } else {
      await calls.dispatch({ kind: 'disabling', ...scoped });
      s.still();
      await update({ launch_config: restored, integrations: { mirel: { enabled: false } } });
      s.still();
      await calls.dispatch({ kind: 'finish', ...scoped });
      s.still();
      result = await client.getAgent(id);
    }
    mirelPending.delete(id);
    return { agent: result };
  } catch (e) {
    mirelPending.add(id);
    return { error: failureText(e) };
  } finally {
    running.delete(id);
    mirelWork.running--;
    if (typeof window !== 'undefined') window.dispatchEvent(new Event('quellan-mirel-changed'));
  }
}

function safeRestore(current: LaunchConfig, applied: LaunchConfig, original: LaunchConfig): LaunchConfig {
  try {
    return restoreLaunchConfig(current, applied, original);
  } catch {
    return current;
  }
}

/** The lifecycle controller's check before a start: "allowed" or the refusal. */
export function startCheckFor(client: () => BackendClient | null, calls: MirelCalls = desktopCalls) {
  return (agent: AgentSummary | null) => {
    const c = client();
    if (!agent || !c) return Promise.resolve('allowed');
    return mirelStartCheck(agent, {
      desktop: calls.desktop,
      dispatch: calls.dispatch,
      scoped: async (a) => {
        const s = await scopedSession(c, calls, await rawAgent(c, a.id), client);
        return { ticket: s.ticket, scope: s.scope };
      },
      pending: (id) => mirelPending.has(id) || running.has(id),
    });
  };
}

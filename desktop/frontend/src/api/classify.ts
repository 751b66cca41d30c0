// Turns a failed operation into the issue a screen shows. The first matching rule wins.
import { APIError, messageOf } from './errors';

export type IssueKind =
  | 'auth' | 'capacity' | 'agent-start-unavailable' | 'server' | 'offline' | 'blocked' | 'network'
  | 'permission' | 'socket' | 'unknown' | 'start-timeout';

export interface IssueAction {
  label: string;
  kind: 'retry' | 'open-settings' | 'delete-agent';
  agentId?: string;
}

export interface Capacity {
  tier: string;
  free?: number;
  total?: number;
  used?: number;
  n?: number;
}

export interface Issue {
  id: string;
  kind: IssueKind;
  title: string;
  detail: string;
  hint?: string;
  action?: IssueAction;
  host: string | null;
  agentId: string | null;
  at: number;
  capacity?: Capacity;
}

export interface ClassifyContext {
  operation: string;
  url?: string;
  agentId?: string | null;
  agentState?: string | null;
  online?: boolean;
  now?: number;
}

const RETRY: IssueAction = { label: 'Retry', kind: 'retry' };

function hostOf(url?: string): string | null {
  if (!url) return null;
  try {
    return new URL(url).host || null;
  } catch {
    return null;
  }
}

function tierTitle(tier: string): string {
  return tier.split(/[-\s]+/).filter(Boolean).map((w) => w[0].toUpperCase() + w.slice(1)).join(' ');
}

/** Slot capacity from a 429 body or the backend's capacity sentences; null when none is named. */
export function parseCapacity(error: APIError): (Capacity & { message?: string }) | null {
  try {
    const body = JSON.parse(error.responseText) as { error?: Record<string, unknown> };
    const e = body?.error;
    if (e && e.code === 'AGENT_SLOT_EXHAUSTED') {
      const requested = (e.requested ?? {}) as Record<string, unknown>;
      const num = (v: unknown) => (typeof v === 'number' ? v : undefined);
      return {
        tier: String(requested.tier ?? e.tier ?? 'agent'),
        free: num(requested.free),
        total: num(requested.total),
        used: num(requested.used),
        message: typeof e.message === 'string' ? e.message : undefined,
      };
    }
  } catch {
    // not JSON: read the sentences below
  }
  const text = `${error.detail} ${error.responseText}`;
  const found: Partial<Capacity> = {};
  let m = /No available '([^']+)' entitlement slots/.exec(text);
  if (m) found.tier ??= m[1];
  m = /All (\d+) ([\w-]+) agent slots are in use/.exec(text);
  if (m) {
    found.tier ??= m[2];
    found.n = Number(m[1]);
    found.total ??= Number(m[1]);
  }
  m = /Your ([\w-]+) agent slot is in use/.exec(text);
  if (m) {
    found.tier ??= m[1];
    found.total ??= 1;
  }
  m = /plan doesn't include any ([\w-]+) agent slots/.exec(text);
  if (m) {
    found.tier ??= m[1];
    found.total = 0;
  }
  m = /Requested tier inventory: (\d+) free \/ (\d+) total \(used (\d+)\)/.exec(text);
  if (m) Object.assign(found, { free: Number(m[1]), total: Number(m[2]), used: Number(m[3]) });
  m = /Available slots on this account: ([\w-]+) (\d+) free \/ (\d+) total/.exec(text);
  if (m) {
    if (!found.tier) Object.assign(found, { tier: m[1], free: Number(m[2]), total: Number(m[3]) });
  }
  return found.tier ? (found as Capacity) : null;
}

function capacityDetail(operation: string, c: Capacity): string {
  const tier = tierTitle(c.tier);
  if (c.total === 0) return `Your plan doesn't include any ${tier} agent slots. Pick a different tier, or add capacity on the plan page.`;
  if (c.total === 1) return `Your ${tier} agent slot is in use. Stop or archive the agent holding it, or pick a different tier.`;
  if (c.free !== undefined && c.free > 0) {
    return `${operation} could not reserve a compatible ${tier} slot. Check your plan's capacity and agent tags.`;
  }
  if (c.total === undefined) {
    return `${operation} needs a free ${tier} slot, but one could not be reserved on this plan. Stop a running agent to free one, or view your plan to add capacity.`;
  }
  return `All ${c.n ?? c.total} ${tier} agent slots are in use. Stop or archive an agent, or pick a different tier.`;
}

export function classify(error: unknown, ctx: ClassifyContext): Issue {
  const at = ctx.now ?? Date.now();
  const agentId = ctx.agentId ?? null;
  const api = error instanceof APIError ? error : null;
  const errorUrl = (error as { url?: unknown } | null)?.url;
  const host = hostOf(ctx.url) ?? hostOf(typeof errorUrl === 'string' ? errorUrl : undefined);
  const base = { host, agentId, at };
  const op = ctx.operation;
  const status = api?.statusCode;
  const message = api ? api.detail : messageOf(error);

  if (ctx.agentState === 'NO_NAMESPACE' || (status === 409 && /Failed Agent has no namespace to retain; delete it/.test(message))) {
    return {
      ...base, id: `workspace-gone:${agentId ?? ''}`, kind: 'unknown', title: "This agent can't be restarted",
      detail: "This agent's workspace was removed (for example by a deploy), so it can't be restarted. Delete it and create a new one. Files in the archive stay.",
      action: { label: 'Delete agent', kind: 'delete-agent', ...(agentId ? { agentId } : {}) },
    };
  }
  if (status === 401 || status === 403) {
    return {
      ...base, id: `auth:${status}`, kind: 'auth', title: status === 401 ? 'Not signed in' : 'This key lacks permission',
      detail: `${op} was rejected by ${host ?? 'the API'} (HTTP ${status}).`,
      ...(status === 401 ? { hint: 'Sign in again to mint a new key (Settings → Sign out, then sign in).' } : {}),
      action: { label: 'Open settings', kind: 'open-settings' },
    };
  }
  if (status === 429 && api) {
    const capacity = parseCapacity(api);
    if (capacity) {
      const tier = tierTitle(capacity.tier);
      const { message: bodyMessage, ...rest } = capacity;
      return {
        ...base, id: `capacity:${agentId ?? 'account'}`, kind: 'capacity', title: `${tier} capacity unavailable`,
        detail: bodyMessage ?? capacityDetail(op, rest),
        ...(rest.free !== undefined && rest.total !== undefined ? { hint: `Requested ${tier}: ${rest.free} free / ${rest.total} total on this plan.` } : {}),
        capacity: rest,
      };
    }
    const saved = /maximum (\d+) saved agent/.exec(message);
    if (saved) {
      return {
        ...base, id: `capacity:saved:${agentId ?? 'account'}`, kind: 'capacity', title: 'Agent limit reached',
        detail: `${op} was refused: this plan allows ${saved[1]} saved agents. Delete an unused agent to make room, or view your plan to add capacity.`,
      };
    }
  }
  if (status === 503 && /runner[^.]*(offline|not connected)/i.test(message)) {
    return {
      ...base, id: `runner-offline:${agentId ?? ''}`, kind: 'agent-start-unavailable', title: 'Runner is offline',
      detail: `${op} couldn’t reach the runner assigned to this agent (HTTP 503).`, hint: 'Reconnect that runner, then retry.', action: RETRY,
    };
  }
  if (status === 503 && /(no (active|ready) control socket|control socket (is )?disconnected|socket disconnected|start socket (is )?no longer current)/i.test(message)) {
    return {
      ...base, id: `agent-start-unavailable:${agentId ?? ''}`, kind: 'agent-start-unavailable',
      title: "The agent's control plane isn't attached",
      detail: `${op} was refused by the backend (HTTP 503): the agent has no active control connection. It may still be starting, or its runtime stopped responding.`,
      hint: 'Retry in a few seconds. If it keeps failing, restart the agent.', action: RETRY,
    };
  }
  if (status !== undefined && status >= 500) {
    return {
      ...base, id: `server:${host ?? 'api'}`, kind: 'server', title: 'Our backend errored',
      detail: `${op} failed with HTTP ${status}${host ? ` from ${host}` : ''}. This is logged server-side.`, action: RETRY,
    };
  }
  const online = ctx.online ?? (typeof navigator === 'undefined' ? true : navigator.onLine !== false);
  if (!online) {
    return {
      ...base, id: 'offline', kind: 'offline', title: "You're offline",
      detail: `${op} couldn't run because this machine has no network connection.`,
      hint: "It will work again as soon as you're back online.", action: RETRY,
    };
  }
  if (error instanceof TypeError && /failed to fetch|load failed|networkerror|network request failed/i.test(error.message)) {
    if (host) {
      return {
        ...base, id: `blocked:${host}`, kind: 'blocked', title: "The app couldn't reach the server",
        detail: `${op} was blocked before it left the app. ${host} either did not allow this app's origin, or it is missing from the app's allowed-connections list.`,
        hint: "The browser doesn't say which, by design. This is a packaging or configuration problem, not a network outage.", action: RETRY,
      };
    }
    return {
      ...base, id: 'network:unknown', kind: 'network', title: 'No connection to the server',
      detail: `${op} could not reach the server — the request never got a response.`,
      hint: "Check your connection. If you're online, this may be a packaging or firewall problem.", action: RETRY,
    };
  }
  return {
    ...base, id: `unknown:${op}`, kind: 'unknown', title: `${op} failed`,
    detail: message || 'No further detail was reported.', action: RETRY,
  };
}

/** Classifies and logs a failed operation, as every screen that reports one does. */
export function report(error: unknown, ctx: ClassifyContext): Issue {
  console.error(`[quellan] ${ctx.operation} failed:`, error);
  return classify(error, ctx);
}

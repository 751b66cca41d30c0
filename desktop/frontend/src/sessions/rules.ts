// Workbench, Activity and session-dialog rules: the stored pane list, adding panes, which panes
// are live, status dots, needs-you items, session budgets, session sources, the native
// discovery line and a session's age.
import type { AgentSummary } from '../api/agents';
import { FAILED_STATES } from '../api/agents';

export const PANE_VIEWS = ['chat', 'desktop', 'terminal'] as const;
export type PaneView = (typeof PANE_VIEWS)[number];
export const MAX_LIVE_CHATS = 3;

export interface Pane {
  agentId: string;
  sessionId: string | null;
  view: PaneView;
  minimized: boolean;
  /** A page-lifetime identity that stays while the pane's session id arrives. */
  uid?: string;
}

export const paneKey = (p: { agentId: string; sessionId: string | null }) => `${p.agentId}:${p.sessionId ?? 'new'}`;

/** The stored list: entries with text ids only, an unknown view read as chat, minimized only when exactly true. */
export function readPanes(text: string | null): Pane[] {
  let raw: unknown;
  try {
    raw = JSON.parse(text ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const out: Pane[] = [];
  for (const e of raw) {
    if (!e || typeof e !== 'object') continue;
    const { agentId, sessionId, view, minimized } = e as Record<string, unknown>;
    if (typeof agentId !== 'string' || typeof sessionId !== 'string' || !agentId || !sessionId) continue;
    out.push({
      agentId, sessionId,
      view: (PANE_VIEWS as readonly unknown[]).includes(view) ? (view as PaneView) : 'chat',
      minimized: minimized === true,
    });
  }
  return out;
}

/** What is stored: panes without a session live only as long as the page. */
export function writePanes(panes: Pane[]): string {
  return JSON.stringify(panes.filter((p) => p.sessionId).map(({ agentId, sessionId, view, minimized }) => ({ agentId, sessionId, view, minimized })));
}

/** Opening a conversation anywhere adds it to the workbench. */
export function addPane(panes: Pane[], agentId: string, sessionId: string | null): Pane[] {
  const same = panes.findIndex((p) => p.agentId === agentId && p.sessionId === sessionId);
  if (same >= 0) return panes.map((p, i) => (i === same ? { ...p, minimized: false } : p));
  if (sessionId) {
    const fresh = panes.findIndex((p) => p.agentId === agentId && !p.sessionId);
    if (fresh >= 0) return panes.map((p, i) => (i === fresh ? { ...p, sessionId } : p));
  }
  return [{ agentId, sessionId, view: 'chat', minimized: false }, ...panes];
}

export interface Layout {
  shown: Pane[];
  visible: Pane[];
  minimized: Pane[];
  focused: Pane | null;
  live: Set<string>;
}

/** Visible panes, the focused one and the (at most three) chat panes that hold live conversations. */
export function layoutPanes(panes: Pane[], chosen: string | null, rosterIds: Set<string>): Layout {
  const shown = panes.filter((p) => rosterIds.has(p.agentId));
  const visible = shown.filter((p) => !p.minimized);
  const focused = visible.find((p) => paneKey(p) === chosen) ?? visible[0] ?? null;
  const chats = visible.filter((p) => p.view === 'chat');
  const order = focused && focused.view === 'chat' ? [focused, ...chats.filter((p) => p !== focused)] : chats;
  return {
    shown, visible, focused,
    minimized: shown.filter((p) => p.minimized),
    live: new Set(order.slice(0, MAX_LIVE_CHATS).map(paneKey)),
  };
}

export interface NeedsYouItem {
  id: string;
  kind: 'failure' | 'approval';
  agentId: string;
  sessionId?: string;
  title: string;
  reason: string;
  at: number;
  roomName?: string;
}

/** Failure items of the roster: agents that failed or lost their namespace. */
export function failureItems(roster: AgentSummary[], now: number): NeedsYouItem[] {
  return roster.filter((a) => FAILED_STATES.includes(a.state)).map((a) => ({
    id: `failure:${a.id}`, kind: 'failure', agentId: a.id, title: a.name,
    reason: a.state === 'NO_NAMESPACE' ? "This agent's workspace was removed" : 'The agent failed',
    at: a.stopped_at ? Date.parse(a.stopped_at) || now : now,
  }));
}

export const approvalId = (agentId: string, sessionId: string | null, requestKey: string) =>
  ['approval', agentId, sessionId ?? 'new', requestKey].join(':');

export type Dot = 'warning' | 'success' | 'muted';

export function statusDot(agent: AgentSummary | undefined, sessionId: string | null, items: NeedsYouItem[]): Dot {
  if (agent && items.some((i) => i.agentId === agent.id && (!i.sessionId || i.sessionId === sessionId))) return 'warning';
  return agent?.state === 'RUNNING' ? 'success' : 'muted';
}

/** A limit field: trimmed; empty is null; else digits only and a safe integer. */
export function parseLimit(text: string, field: 'Token limit' | 'Agent turn limit'): { ok: true; value: number | null } | { ok: false; error: string } {
  const t = text.trim();
  if (!t) return { ok: true, value: null };
  const n = Number(t);
  if (!/^\d+$/.test(t) || !Number.isSafeInteger(n)) return { ok: false, error: `${field} must be a nonnegative integer.` };
  return { ok: true, value: n };
}

export interface Budgets {
  token_limit: number | null;
  agent_turn_limit: number | null;
  effective_token_limit: number | null;
  effective_agent_turn_limit: number | null;
  editable: boolean;
}

const limit = (v: unknown) => (typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : null);

/** The budgets record; the editable flag is read from the names the backend may use. */
export function readBudgets(raw: unknown): Budgets {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const s = (r.settings && typeof r.settings === 'object' ? r.settings : r) as Record<string, unknown>;
  const editable = [s.editable, s.can_edit, r.editable, r.can_edit].find((v) => typeof v === 'boolean');
  return {
    token_limit: limit(s.token_limit), agent_turn_limit: limit(s.agent_turn_limit),
    effective_token_limit: limit(s.effective_token_limit), effective_agent_turn_limit: limit(s.effective_agent_turn_limit),
    editable: editable !== false,
  };
}

/** Checks both fields and answers only those that differ from the stored values. */
export function budgetChanges(stored: Pick<Budgets, 'token_limit' | 'agent_turn_limit'>, tokens: string, turns: string):
  { ok: true; changes: Partial<Record<'token_limit' | 'agent_turn_limit', number | null>> } | { ok: false; error: string } {
  const t = parseLimit(tokens, 'Token limit');
  if (!t.ok) return t;
  const a = parseLimit(turns, 'Agent turn limit');
  if (!a.ok) return a;
  const changes: Partial<Record<'token_limit' | 'agent_turn_limit', number | null>> = {};
  if (t.value !== stored.token_limit) changes.token_limit = t.value;
  if (a.value !== stored.agent_turn_limit) changes.agent_turn_limit = a.value;
  return { ok: true, changes };
}

/** External sessions (from a source other than this product and routines) keep their names. */
export function isExternal(source: unknown): boolean {
  return typeof source === 'string' && source !== '' && source !== 'vrell' && source !== 'routines';
}

export function sourceBadge(source: unknown): string | null {
  if (typeof source !== 'string' || !source || source === 'frontend') return null;
  return `Source: ${source === 'slack' ? 'Slack' : source}`;
}

export interface Discovery {
  status?: string | null;
  error?: string | null;
  completed_at?: string | null;
  history_import?: string | null;
  queued?: number;
  importing?: number;
  failed?: number;
}

export interface DiscoveryLine {
  text: string;
  button: 'Discover sessions' | 'Retry discovery' | 'Refresh status' | null;
}

/** The line under an agent's sessions in the navigation drawer. */
export function discoveryLine(d: Discovery | null, running: boolean, sessionCount: number): DiscoveryLine {
  const parts: string[] = [];
  const status = d?.status ?? null;
  if (!d) parts.push('Native session discovery status unavailable');
  else if (d.error === 'runtime_unavailable' && !d.completed_at) parts.push('Native session discovery needs a connected runtime');
  else if (status === 'pending') parts.push('Native session discovery has not started');
  else if (status === 'running') parts.push('Discovering native sessions…');
  else if (status === 'error') parts.push('Native session discovery failed');
  else if (status === 'unsupported') parts.push('This runtime does not support native session discovery. Availability can change when the runtime changes.');
  else if (status === 'complete' && d.history_import === 'unsupported') parts.push('Native sessions discovered; this runtime does not support history import');
  const queued = d?.queued ?? 0;
  const importing = d?.importing ?? 0;
  const failed = d?.failed ?? 0;
  const counts = queued > 0 || importing > 0 || failed > 0;
  if (queued > 0 || importing > 0) parts.push(`History refresh: ${queued} queued · ${importing} importing`);
  if (failed > 0) parts.push(`${failed} ${failed > 1 ? 'histories' : 'history'} could not be refreshed; existing history preserved`);
  let text = parts.join('. ');
  let button: DiscoveryLine['button'] = null;
  if (status === 'pending' && !running && !counts) text = 'Discovery pending — starts when the agent runs.';
  else if (d && (status === 'pending' || status === 'error')) {
    if (running) button = status === 'pending' ? 'Discover sessions' : 'Retry discovery';
    else text += '. Start the agent, then retry discovery.';
  }
  if (!d) button = 'Refresh status';
  if (!text && sessionCount === 0) text = 'No sessions yet';
  return { text, button };
}

/** The name a rename saves: trimmed, blank meaning untitled (null); undefined when unchanged. */
export function renameValue(current: string | null, draft: string): string | null | undefined {
  const t = draft.trim().slice(0, 256);
  const next = t || null;
  return next === (current?.trim() || null) ? undefined : next;
}

export const IMPORT_AFTER_FAILED_NAME = 'Name could not be saved; history import was not queued. ';

/** A session's age as the list shows it. */
export function sessionAge(atMs: number, nowMs: number): string {
  const s = (nowMs - atMs) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86400) return `${Math.round(s / 3600)}h ago`;
  if (s < 7 * 86400) return `${Math.round(s / 86400)}d ago`;
  return new Date(atMs).toLocaleDateString();
}

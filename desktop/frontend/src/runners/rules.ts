// Runner list rules: shown names, classes and groups, status and tag chips, the last-seen line, the
// rename value, and how presence events change the list.
export interface Runner {
  runner_id: string;
  name: string;
  kind?: string | null;
  connected?: boolean;
  ready?: boolean;
  platform?: { os?: string | null; arch?: string | null } | null;
  version?: string | null;
  tags?: string[] | null;
  last_seen_at?: string | null;
  meta?: { ui?: { display_name?: string | null } | null } | null;
}

export type RunnerClass = 'local' | 'hosted' | 'other-machine' | 'unknown';

export const GROUPS: Array<[RunnerClass, string]> = [
  ['local', 'Local'], ['hosted', 'Hosted'], ['other-machine', 'Other machines'], ['unknown', 'Unclassified'],
];

/** Runners read from a list body: an array, or `items`/`runners` of an object. */
export function readRunners(body: unknown): Runner[] {
  const list = Array.isArray(body) ? body
    : body && typeof body === 'object' ? ((body as Record<string, unknown>).items ?? (body as Record<string, unknown>).runners) : null;
  return Array.isArray(list) ? list.filter((r): r is Runner => Boolean(r) && typeof (r as Runner).runner_id === 'string') : [];
}

export function displayName(r: Runner): string {
  const d = r.meta?.ui?.display_name;
  return typeof d === 'string' && d.trim() ? d : r.name;
}

export function runnerClass(r: Runner, localId: string | null): RunnerClass {
  if (r.kind === 'hosted') return 'hosted';
  if ((r.kind != null && r.kind !== 'self_hosted') || !localId) return 'unknown';
  return r.runner_id === localId ? 'local' : 'other-machine';
}

export function groupRunners(list: Runner[], localId: string | null): Array<{ cls: RunnerClass; heading: string; runners: Runner[] }> {
  return GROUPS.map(([cls, label]) => {
    const runners = list.filter((r) => runnerClass(r, localId) === cls);
    return { cls, heading: `${label.toUpperCase()} · ${runners.length}`, runners };
  }).filter((g) => g.runners.length > 0);
}

export function statusText(r: Runner): string {
  if (r.connected && r.ready) return 'Ready';
  if (r.connected) return 'Connected · preparing';
  return 'Not connected here';
}

/** Tags other than the os and arch, compared trimmed and case-insensitively. */
export function tagChips(r: Runner): string[] {
  const skip = [r.platform?.os, r.platform?.arch].filter(Boolean).map((t) => String(t).trim().toLowerCase());
  return (r.tags ?? []).filter((t) => typeof t === 'string' && t.trim() && !skip.includes(t.trim().toLowerCase()));
}

export function platformLine(r: Runner): string {
  const parts = [r.platform?.os, r.platform?.arch].filter((p) => p).join(' ');
  return r.version ? `${parts} · v${r.version}` : parts;
}

export function lastSeen(at: string | null | undefined, locale?: string): string {
  if (!at) return 'Never reported';
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return 'Last seen unknown';
  const d = new Date(t).toLocaleString(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  return `Last seen ${d}`;
}

/** The display name a rename saves: undefined when unchanged, null to show `name` again. */
export function renameTo(r: Runner, draft: string): string | null | undefined {
  const t = draft.trim().slice(0, 128);
  if (t === displayName(r)) return undefined;
  if (!t && !r.meta?.ui?.display_name) return undefined;
  return t || null;
}

export interface Presence {
  runner_id?: unknown;
  status?: unknown;
  state?: unknown;
  event?: unknown;
  presence?: unknown;
}

/** A presence event applied to the list; `fetch` names a runner to read and merge. */
export function applyPresence(list: Runner[], ev: Presence): { list: Runner[]; fetch: string | null } {
  const id = ev.runner_id;
  if (typeof id !== 'string' || !id) return { list, fetch: null };
  const what = [ev.status, ev.state, ev.event, ev.presence].find((v) => typeof v === 'string') as string | undefined;
  const known = list.some((r) => r.runner_id === id);
  const set = (change: Partial<Runner>) => list.map((r) => (r.runner_id === id ? { ...r, ...change } : r));
  switch (what) {
    case 'disconnected': return { list: known ? set({ connected: false, ready: false }) : list, fetch: null };
    case 'connected': return known ? { list: set({ connected: true }), fetch: null } : { list, fetch: id };
    case 'ready': return known ? { list: set({ connected: true, ready: true }), fetch: null } : { list, fetch: id };
    case 'registered': return { list, fetch: id };
    case 'deregistered': return { list: list.filter((r) => r.runner_id !== id), fetch: null };
    default: return { list, fetch: null };
  }
}

/** A fetched runner replaces the one with its id or is appended. */
export function mergeRunner(list: Runner[], r: Runner): Runner[] {
  return list.some((x) => x.runner_id === r.runner_id) ? list.map((x) => (x.runner_id === r.runner_id ? r : x)) : [...list, r];
}

export function countLine(n: number): string {
  return `${n} runners · Connection snapshots are scoped to the responding backend instance. Ready means control is ready, not agent runtime readiness.`;
}

export interface SwitchStatus {
  supported: boolean;
  available: boolean;
  enabled: boolean;
  preference_enabled: boolean;
  state: string;
  modes: string[];
  mode: string | null;
  selected_distribution: string | null;
}

export const CHANGING = ['unknown', 'starting', 'stopping'];

/** The local runner switch: on, mixed, and whether it can be used. */
export function switchState(s: SwitchStatus | null): { on: boolean; mixed: boolean; usable: boolean } {
  if (!s) return { on: false, mixed: false, usable: false };
  const mixed = CHANGING.includes(s.state);
  const on = s.enabled;
  const canOff = on || mixed || (s.preference_enabled && s.state !== 'stopped');
  const canOn = s.supported && s.available && (s.mode !== 'wsl2' || Boolean(s.selected_distribution));
  return { on, mixed, usable: canOff || canOn };
}

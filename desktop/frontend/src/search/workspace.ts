// The workspace search overlay's rules: the items built from sessions, agents and rooms, accent-
// and case-blind word matching, the grouped and per-category row lists, the highlight, the status
// line and the cyclic keyboard selection.
import type { AgentSummary } from '../api/agents';
import { ROLE_PRESETS } from '../rules/creation';
import { RUNTIME_CHOICES } from '../create/rules';

export type Kind = 'sessions' | 'agents' | 'rooms';
export type Category = 'all' | Kind;
export const KINDS: Kind[] = ['sessions', 'agents', 'rooms'];
export const CATEGORY_LABELS: Record<Category, string> = { all: 'All', sessions: 'Sessions', agents: 'Agents', rooms: 'Rooms' };

export interface OverlayItem {
  kind: Kind;
  id: string;
  title: string;
  meta: string;
  /** The normalised text the query words are looked up in. */
  text: string;
  agentId?: string;
  roomId?: string | null;
}

export interface SessionRecord {
  id: string;
  agent_id?: string;
  title?: string | null;
  updated_at?: string | null;
  meta?: Record<string, unknown> | null;
  room_id?: string | null;
}

export interface RoomRecord { id: string; title?: string | null; status?: string | null; archived_at?: string | null; deleted_at?: string | null }

/** NFD, combining marks U+0300–U+036F dropped, lower-cased. */
export function normalise(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

export function queryWords(query: string): string[] {
  return normalise(query).split(/\s+/).filter(Boolean);
}

/** Every word occurs in the item's text; no words match everything. */
export function matches(text: string, words: string[]): boolean {
  for (let i = 0; i < words.length; i++) if (!text.includes(words[i])) return false;
  return true;
}

/** "just now", "{n}m ago", "{n}h ago", "{n}d ago", else the local date. */
export function ageText(iso: string | null | undefined, now: number): string {
  const at = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(at)) return '';
  const s = Math.max(0, now - at) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86400) return `${Math.round(s / 3600)}h ago`;
  if (s < 7 * 86400) return `${Math.round(s / 86400)}d ago`;
  return new Date(at).toLocaleDateString();
}

const roleLabel = (role: unknown) => ROLE_PRESETS.find(([id]) => id === role)?.[1] ?? null;
const runtimeAliases: Record<string, string> = { openclaw: 'openclaw_acp', 'hermes-agent': 'hermes_acp', hermes: 'hermes_acp' };
export function runtimeLabel(runtime: string | null): string {
  const id = runtime ? runtimeAliases[runtime] ?? runtime : '';
  return RUNTIME_CHOICES.find((r) => r.id === id)?.label ?? runtime ?? '';
}

const gone = (agent: AgentSummary) => agent.state === 'ARCHIVED' || agent.state === 'DELETED';
const pinKey = (agentId: string, sessionId: string) => `${agentId}:${sessionId}`;
const join = (parts: Array<string | null | undefined>) => parts.filter((p) => p && p.trim()).join(' · ');

/** The overlay's items: sessions (pinned first, then newest), agents and rooms, each with its search text. */
export function buildItems(input: {
  roster: AgentSummary[];
  sessions: SessionRecord[];
  rooms: RoomRecord[];
  pins: Record<string, unknown>;
  now: number;
}): OverlayItem[] {
  const agents = new Map(input.roster.map((a) => [a.id, a]));
  const sessions = input.sessions
    .filter((s) => {
      const agent = s.agent_id ? agents.get(s.agent_id) : undefined;
      return agent && !gone(agent);
    })
    .map((s) => ({ s, pinned: Boolean(input.pins[pinKey(s.agent_id!, s.id)]), at: Date.parse(s.updated_at ?? '') || 0 }))
    .sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.at - a.at)
    .map(({ s }): OverlayItem => {
      const agentName = agents.get(s.agent_id!)!.name;
      const title = s.title && s.title.trim() ? s.title : 'New session';
      const preview = typeof s.meta?.preview === 'string' ? s.meta.preview : '';
      return {
        kind: 'sessions', id: s.id, title, agentId: s.agent_id, roomId: s.room_id ?? null,
        meta: join([agentName, ageText(s.updated_at, input.now), preview]),
        text: normalise([title, agentName, preview].join('\n')),
      };
    });
  const agentItems = input.roster.filter((a) => !gone(a)).map((a): OverlayItem => {
    const role = a.meta?.role;
    const label = roleLabel(role);
    const runtime = runtimeLabel(a.runtime);
    return {
      kind: 'agents', id: a.id, title: a.name, agentId: a.id, meta: label ?? runtime,
      text: normalise([a.name, label ?? '', typeof role === 'string' ? role : '', runtime].join('\n')),
    };
  });
  const rooms = input.rooms.filter((r) => !r.deleted_at && r.status !== 'deleted').map((r): OverlayItem => {
    const title = r.title && r.title.trim() ? r.title : 'Untitled room';
    const archived = Boolean(r.archived_at) || r.status === 'archived';
    return { kind: 'rooms', id: r.id, roomId: r.id, title, meta: archived ? 'Archived' : '', text: normalise(title) };
  });
  return [...sessions, ...agentItems, ...rooms];
}

export interface Group { kind: Kind; count: number; rows: OverlayItem[]; more: { label: string; action: 'view-all' | 'show-more' } | null }

export const ALL_PER_GROUP = 3;
export const PAGE = 50;

/** The groups shown for a query and category; `shown` is the per-category count (50, 100, …). */
export function groupsFor(items: OverlayItem[], query: string, category: Category, shown = PAGE): Group[] {
  const words = queryWords(query);
  const by: Record<Kind, OverlayItem[]> = { sessions: [], agents: [], rooms: [] };
  // Indexed loops: this runs over every item on every keystroke.
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    if (matches(item.text, words)) by[item.kind].push(item);
  }
  const kinds = category === 'all' ? KINDS : [category];
  return kinds.filter((k) => by[k].length > 0).map((kind) => {
    const all = by[kind];
    if (category === 'all') {
      return { kind, count: all.length, rows: all.slice(0, ALL_PER_GROUP), more: all.length > ALL_PER_GROUP ? { label: `View all ${all.length} ${kind}`, action: 'view-all' } : null };
    }
    return { kind, count: all.length, rows: all.slice(0, shown), more: all.length > shown ? { label: `Show more ${kind}`, action: 'show-more' } : null };
  });
}

/** The selectable rows in order: each group's rows and then its "more" row. */
export type Row = { type: 'item'; item: OverlayItem } | { type: 'more'; kind: Kind; label: string; action: 'view-all' | 'show-more' };
export function rowsOf(groups: Group[]): Row[] {
  const rows: Row[] = [];
  for (const g of groups) {
    for (const item of g.rows) rows.push({ type: 'item', item });
    if (g.more) rows.push({ type: 'more', kind: g.kind, ...g.more });
  }
  return rows;
}

/** Down and Up wrap around. */
export function moveSelection(index: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}

/** The first occurrence of the whole normalised query in `text`, as [before, hit, after], or null. */
export function highlight(text: string, query: string): [string, string, string] | null {
  const q = normalise(query.trim());
  if (!q) return null;
  // Normalising can change lengths (decomposed accents), so positions are mapped back per character.
  const chars = [...text];
  const starts: number[] = [];
  let norm = '';
  chars.forEach((c, i) => {
    const n = normalise(c);
    for (let k = 0; k < n.length; k++) starts.push(i);
    norm += n;
  });
  const at = norm.indexOf(q);
  if (at < 0) return null;
  const from = starts[at];
  const to = starts[at + q.length - 1] + 1;
  return [chars.slice(0, from).join(''), chars.slice(from, to).join(''), chars.slice(to).join('')];
}

/** The live status line. */
export function statusText(count: number, category: Category): string {
  const noun = count === 1 ? 'result' : 'results';
  return category === 'all' ? `${count} ${noun} across sessions, agents and rooms` : `${count} ${noun} in ${CATEGORY_LABELS[category].toLowerCase()}`;
}

export function emptyTexts(query: string): { title: string; body: string; clear: boolean } {
  if (query.trim()) return { title: `No results for “${query}”`, body: 'Try another name, a word from a session, or a different filter.', clear: true };
  return { title: 'Nothing here yet', body: 'Your sessions, agents and rooms will appear here.', clear: false };
}

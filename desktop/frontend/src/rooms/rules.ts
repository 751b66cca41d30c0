// The rooms view's small rules: the list split and order, mentions, the composer's texts, the
// attachment limit, day groups, copied Markdown and the room settings summary.
import { plainName } from '../ui/kit/bidi';
import { DEFAULT_AGENT_TURN_LIMIT } from '../rules/rooms';
import type { RoomItem } from './history';

export interface RoomSummary { id: string; title: string; status: string; created_at?: string; updated_at?: string }

export const ROOM_TEXT = {
  empty: 'No rooms yet. A room is one shared conversation with multiple agents.',
  noArchived: 'No archived rooms.',
  footer: 'Every agent in this room sees what you send.',
  archived: 'This room is archived.',
  noConversation: 'The room did not include a conversation for the first message.',
  noConversations: 'No conversations available in this room.',
  agentUnavailable: 'Room agent is unavailable',
  pickAgent: 'Pick at least one agent',
} as const;

export const roomTitle = (title: string | null | undefined) => (title && plainName(title).trim() ? plainName(title) : 'Untitled room');

const lastUpdate = (r: RoomSummary) => Date.parse(r.updated_at ?? r.created_at ?? '') || 0;

/** "Your rooms" (live) and "Archived rooms", each newest update first. */
export function splitRooms(rooms: RoomSummary[]): { live: RoomSummary[]; archived: RoomSummary[] } {
  const order = (a: RoomSummary, b: RoomSummary) => lastUpdate(b) - lastUpdate(a);
  return {
    live: rooms.filter((r) => r.status !== 'archived').sort(order),
    archived: rooms.filter((r) => r.status === 'archived').sort(order),
  };
}

export const composerPlaceholder = (title: string | null, archived: boolean) =>
  archived ? ROOM_TEXT.archived : title && plainName(title).trim() ? `Message ${plainName(title)} or @mention` : 'Message this room or @mention';

/** The agents a message mentions: `@` and a room agent's name (any case), then the end, white space or punctuation. */
export function mentions(text: string, agents: Array<{ agent_id: string; name: string }>): string[] {
  const lower = text.toLowerCase();
  const out: string[] = [];
  for (const a of agents) {
    const name = a.name.toLowerCase();
    if (!name) continue;
    let at = lower.indexOf(`@${name}`);
    while (at >= 0) {
      const after = lower[at + name.length + 1];
      if (after === undefined || /[\s\p{P}]/u.test(after)) {
        out.push(a.agent_id);
        break;
      }
      at = lower.indexOf(`@${name}`, at + 1);
    }
  }
  return out;
}

/** The `@` query being typed at the caret: after white space or at the start. */
export function mentionQuery(text: string, caret: number): string | null {
  const m = /(^|\s)@([^\s@]*)$/.exec(text.slice(0, caret));
  return m ? m[2] : null;
}

export function mentionChoices(query: string, agents: Array<{ agent_id: string; name: string }>) {
  const q = query.toLowerCase();
  return agents.filter((a) => a.name.toLowerCase().includes(q));
}

export { ROOM_ATTACHMENT_LIMIT as ROOM_FILE_LIMIT } from '../rules/uploads';
import { ROOM_ATTACHMENT_LIMIT } from '../rules/uploads';
export function checkRoomFile(name: string, size: number): string | null {
  return size > ROOM_ATTACHMENT_LIMIT ? `${name} is over 50 MiB, too large to attach.` : null;
}

/** The day heading of an item: "Today", "Yesterday", the short date (with the year when not this year), or "Earlier". */
export function dayLabel(iso: string | null, now: Date): string {
  const t = iso ? new Date(iso) : null;
  if (!t || Number.isNaN(t.getTime())) return 'Earlier';
  const day = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((day(now) - day(t)) / 86_400_000);
  if (diff === 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  return t.toLocaleDateString(undefined, t.getFullYear() === now.getFullYear() ? { month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric', year: 'numeric' });
}

/** Items and participant events in time order; those without a time keep their order after the rest. */
export function timeline<T extends { at: string | null }>(entries: T[]): T[] {
  const timed = entries.filter((e) => e.at && !Number.isNaN(Date.parse(e.at)));
  const untimed = entries.filter((e) => !(e.at && !Number.isNaN(Date.parse(e.at))));
  return [...timed.map((e, i) => ({ e, i })).sort((a, b) => Date.parse(a.e.at!) - Date.parse(b.e.at!) || a.i - b.i).map((x) => x.e), ...untimed];
}

/** A selection of messages as Markdown. */
export function copyMarkdown(items: RoomItem[], time: (iso: string | null) => string): string {
  return items.map((m) => `**${m.senderName}** (${time(m.createdAt)}):\n\n${m.body}`).join('\n\n');
}

/** The room settings line: the turn limit and the token budget. */
export function settingsSummary(agentTurnLimit: number | null, tokenLimit: number | null): string {
  const n = agentTurnLimit ?? DEFAULT_AGENT_TURN_LIMIT;
  const turns = n === 0 ? 'automatic turns off'
    : `${n} agent turn${n === 1 ? '' : 's'} per message${n === DEFAULT_AGENT_TURN_LIMIT ? ' (default)' : ''}`;
  return `${turns} · ${tokenLimit === null ? 'unlimited tokens' : `${tokenLimit} token budget`}`;
}

/** A limit typed in the room form: empty (default), or a whole number of zero or more. */
export function readLimit(label: 'Token budget' | 'Agent turn limit', raw: string, unlimitedWord = 'unlimited'): { value: number | null } | { error: string } {
  const t = raw.trim();
  if (t === '' || t.toLowerCase() === unlimitedWord) return { value: null };
  return /^\d+$/.test(t) && Number.isSafeInteger(Number(t)) ? { value: Number(t) } : { error: `${label} must be a whole number of zero or more.` };
}

export const personLabel = (name: string | null | undefined, isOwner: boolean, isMe: boolean) =>
  isMe ? 'You' : isOwner ? 'Owner' : name && name.trim() ? name : 'Someone';

export const INSPECTOR_TEXT = {
  title: 'Room inspector',
  tabs: ['Sessions', 'Room brief', 'Room settings', 'Agents', 'People'] as const,
  noBrief: 'No room brief yet.',
  overrides: 'This session’s budget overrides',
  overridesNote: 'Policy changes take effect at your next message (a new epoch). Backend keeps the roster; it is not editable here.',
  inviteNote: 'Enroll this existing account in the shared room, then grant access to this conversation only. Other conversations are unchanged.',
  invitePartial: 'Room membership confirmed; access to this conversation could not be confirmed. Retry to finish.',
  personGone: 'That person is no longer in this room.',
} as const;

export type InspectorTab = (typeof INSPECTOR_TEXT.tabs)[number];

/** Arrow-key navigation of the inspector's tabs: Left/Right wrap, Home/End jump; null for other keys. */
export function tabAfterKey(index: number, key: string, count: number): number | null {
  if (key === 'ArrowRight') return (index + 1) % count;
  if (key === 'ArrowLeft') return (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

export interface GrantLike { id: string; subject_id?: string; role?: string }

/** Only a grant with role `owner` for the current user makes them the room's owner. */
export const isRoomOwner = (grants: GrantLike[], me: string | null) =>
  me !== null && grants.some((g) => g.role === 'owner' && g.subject_id === me);

/** The member grant of a person (never the owner's grant), or null. */
export const memberGrant = (grants: GrantLike[], userId: string) =>
  grants.find((g) => g.subject_id === userId && g.role !== 'owner') ?? null;

export interface ReactionView { emoji: string; count: number; actors: string[]; mine: boolean }

/**
 * A message's reactions: each emoji with its count and known actors (a list of actor ids, or a
 * count alone), whether the user is among them, and the notes when the metadata says a list is short.
 */
export function reactionsView(meta: Record<string, unknown> | null, me: string | null): { list: ReactionView[]; notes: string[] } {
  const reactions = meta?.reactions && typeof meta.reactions === 'object' && !Array.isArray(meta.reactions) ? (meta.reactions as Record<string, unknown>) : {};
  const list: ReactionView[] = [];
  let partial = false;
  for (const [emoji, who] of Object.entries(reactions)) {
    const actors = Array.isArray(who) ? who.map((a) => (typeof a === 'string' ? a : String((a as { id?: unknown })?.id ?? ''))).filter(Boolean) : [];
    const count = Array.isArray(who) ? who.length : typeof who === 'number' && Number.isInteger(who) ? who : (who as { count?: unknown })?.count as number ?? 0;
    if (!Array.isArray(who) && count > 0) partial = true;
    if (count > 0) list.push({ emoji, count, actors, mine: me !== null && actors.includes(me) });
  }
  const notes: string[] = [];
  if (meta?.actors_incomplete === true || partial) notes.push('Actor list incomplete');
  if (meta?.reactions_incomplete === true || meta?.incomplete === true) notes.push('Reactions may be incomplete');
  return { list, notes };
}

export const REACTION_CHOICES = ['👍', '❤️', '🎉', '👀'] as const;

export interface BriefForm { title: string; purpose: string; style: string; rules: string; tokens: string; turns: string }

/** The edit form from the room (or a conversation's) current values. */
export function briefForm(r: { title?: string | null; purpose?: string | null; style?: string | null; rules?: string[] | null; token_limit?: number | null; agent_turn_limit?: number | null }): BriefForm {
  return {
    title: r.title ?? '', purpose: r.purpose ?? '', style: r.style ?? '', rules: (r.rules ?? []).join('\n'),
    tokens: r.token_limit === null || r.token_limit === undefined ? 'unlimited' : String(r.token_limit),
    turns: r.agent_turn_limit === null || r.agent_turn_limit === undefined ? '' : String(r.agent_turn_limit),
  };
}

/** The PATCH body of an edit: the shared brief and limits, or only the limits for one conversation. */
export function briefBody(form: BriefForm, scope: 'room' | 'session'): { body: Record<string, unknown> } | { error: string } {
  const tokens = readLimit('Token budget', form.tokens);
  if ('error' in tokens) return tokens;
  const turns = readLimit('Agent turn limit', form.turns);
  if ('error' in turns) return turns;
  if (scope === 'session') return { body: { token_limit: tokens.value, agent_turn_limit: turns.value } };
  const rules = form.rules.split('\n').map((r) => r.trim()).filter(Boolean);
  return { body: { title: form.title.trim(), purpose: form.purpose, style: form.style, rules, token_limit: tokens.value, agent_turn_limit: turns.value } };
}

/** The agent ids of a room record, whether listed as ids or as records. */
export const roomAgentIds = (agents: Array<string | { agent_id?: string; id?: string }> | undefined) =>
  (agents ?? []).map((a) => (typeof a === 'string' ? a : a.agent_id ?? a.id ?? '')).filter(Boolean);

/** Whether the e-mail address looks like one: text, an at-sign, a dot in the domain, no space. */
export const validEmail = (email: string) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim());

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

/** A room's creation time: day, month name and year "at" the 12-hour time, in local time; null when unreadable. */
export function createdAtText(iso: string | null | undefined): string | null {
  const t = iso ? new Date(iso) : null;
  if (!t || Number.isNaN(t.getTime())) return null;
  const h = t.getHours() % 12 || 12;
  const m = String(t.getMinutes()).padStart(2, '0');
  return `${t.getDate()} ${MONTHS[t.getMonth()]} ${t.getFullYear()} at ${h}:${m} ${t.getHours() < 12 ? 'AM' : 'PM'}`;
}

/** A message's time in copied Markdown: the local date and 12-hour time, or "unknown time". */
export const copiedTime = (iso: string | null) => createdAtText(iso) ?? 'unknown time';

export interface ParticipantEvent { key: string; kind: 'agent' | 'user'; id: string; name: string; at: string | null }

const isAdded = (type: unknown) => typeof type === 'string' && /^(room[._])?participant[._]added$/.test(type);

/**
 * The "participant added" events of a room conversation's event list (a list, or `items`/`events`
 * of an object); other events and entries without a participant id are left out.
 */
export function participantEvents(raw: unknown): ParticipantEvent[] {
  const list = Array.isArray(raw) ? raw : raw && typeof raw === 'object'
    ? ((raw as { items?: unknown; events?: unknown }).items ?? (raw as { events?: unknown }).events) : null;
  if (!Array.isArray(list)) return [];
  const out: ParticipantEvent[] = [];
  list.forEach((e, i) => {
    const o = (e ?? {}) as Record<string, unknown>;
    if (!isAdded(o.type)) return;
    const p = (o.participant && typeof o.participant === 'object' ? o.participant : o) as Record<string, unknown>;
    const id = typeof p.agent_id === 'string' ? p.agent_id : typeof p.user_id === 'string' ? p.user_id : typeof p.id === 'string' ? p.id : '';
    if (!id) return;
    const kind = p.kind === 'agent' || typeof p.agent_id === 'string' ? 'agent' : 'user';
    const at = [o.created_at, o.createdAt, o.at].find((v) => typeof v === 'string') as string | undefined;
    out.push({ key: typeof o.id === 'string' && o.id ? o.id : `${i}:${id}`, kind, id, name: typeof p.name === 'string' ? p.name : '', at: at ?? null });
  });
  return out;
}

/** The transcript row of an added participant: its name, else "An agent" / "Someone". */
export const addedText = (e: ParticipantEvent) => `${e.name.trim() || (e.kind === 'agent' ? 'An agent' : 'Someone')} was added to the room`;

export type TranscriptEntry =
  | { kind: 'day'; key: string; label: string }
  | { kind: 'message'; key: string; item: RoomItem }
  | { kind: 'added'; key: string; event: ParticipantEvent };

/**
 * The transcript: messages and participant events ordered by time (those without one keep their
 * order after the rest), with a day heading wherever the day changes.
 */
export function transcriptEntries(items: RoomItem[], events: ParticipantEvent[], now: Date): TranscriptEntry[] {
  const merged = timeline([
    ...items.map((item) => ({ at: item.createdAt, entry: { kind: 'message', key: item.key, item } as TranscriptEntry })),
    ...events.map((event) => ({ at: event.at, entry: { kind: 'added', key: `added:${event.key}`, event } as TranscriptEntry })),
  ]);
  const out: TranscriptEntry[] = [];
  let day: string | null = null;
  for (const { at, entry } of merged) {
    const label = dayLabel(at, now);
    if (label !== day) out.push({ kind: 'day', key: `day:${out.length}:${label}`, label });
    day = label;
    out.push(entry);
  }
  return out;
}

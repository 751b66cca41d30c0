// The rooms view's small rules: the list split and order, mentions, the composer's texts, the
// attachment limit, day groups, copied Markdown and the room settings summary.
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

export const roomTitle = (title: string | null | undefined) => (title && title.trim() ? title : 'Untitled room');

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
  archived ? ROOM_TEXT.archived : title && title.trim() ? `Message ${title} or @mention` : 'Message this room or @mention';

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

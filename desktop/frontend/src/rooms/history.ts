// One room session's history store, shared by every view of it: live messages merged by `seq`,
// the head caught up newest-first in pages of 40, older pages before the cursor, reactions held
// until their message arrives, the typing signal at most once every 2 s, and room activity.
import { plainName } from '../ui/kit/bidi';
export const ROOM_PAGE = 40;
export const TYPING_EVERY_MS = 2_000;

export interface RoomAttachment { id: string; name: string; mimeType: string; size: number }
export interface RoomItem {
  key: string;
  seq: number;
  messageId: string;
  body: string;
  senderName: string;
  senderClass: 'agent' | 'owner' | 'user';
  senderId: string;
  createdAt: string | null;
  replyTo: string | null;
  attachments: RoomAttachment[];
  meta: Record<string, unknown> | null;
}

export interface HistoryRow { session_id?: string; seq: number; role?: string; acp: Record<string, unknown> }
export interface RoomPage { items: HistoryRow[]; nextCursor: string | null; hasMore: boolean }

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const pick = (o: Record<string, unknown>, ...keys: string[]) => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null) return o[k];
  return undefined;
};

/** A history row as a room item, or null when its `acp` is not a room message. */
export function roomItem(row: HistoryRow, ownerId: string | null): RoomItem | null {
  const acp = row.acp ?? {};
  const m = (acp.type === 'room_message' ? acp : (acp.room_message as Record<string, unknown> | undefined)) ?? null;
  if (!m || typeof m !== 'object' || !Number.isInteger(row.seq)) return null;
  const sender = (m.sender && typeof m.sender === 'object' ? m.sender : {}) as Record<string, unknown>;
  const senderId = str(pick(m, 'senderId', 'sender_id') ?? sender.id);
  const kind = str(pick(m, 'senderKind', 'sender_kind') ?? sender.kind);
  const isAgent = kind === 'agent';
  const name = str(pick(m, 'senderName', 'sender_name') ?? sender.name);
  const messageId = str(pick(m, 'messageId', 'message_id', 'id'));
  const attachments = Array.isArray(m.attachments) ? (m.attachments as Record<string, unknown>[]).map((a) => ({
    id: str(a.id), name: plainName(str(a.name)), mimeType: str(pick(a, 'mimeType', 'mime_type')), size: Number(a.size) || 0,
  })) : [];
  return {
    key: messageId || `seq:${row.seq}`, seq: row.seq, messageId, body: str(m.body),
    senderName: plainName(name) || (isAgent ? 'Agent' : 'User'),
    senderClass: isAgent ? 'agent' : ownerId !== null && senderId === ownerId ? 'owner' : 'user',
    senderId, createdAt: str(pick(m, 'createdAt', 'created_at')) || null, replyTo: str(pick(m, 'replyTo', 'reply_to')) || null,
    attachments, meta: m.meta && typeof m.meta === 'object' ? (m.meta as Record<string, unknown>) : null,
  };
}

export interface Actor { kind: string; id: string; until: number }
export interface Snapshot { actors: Actor[]; history: RoomItem[]; nextCursor: string | null; busy: boolean; error: string | null }

export interface RoomHistoryDeps {
  /** Newest-first history pages of the session: `cursor` null for the head. */
  page(cursor: string | null, limit: number, signal: AbortSignal): Promise<RoomPage>;
  /** Sends the typing signal through the observer. */
  typing?(active: boolean): void;
  now(): number;
  ownerId: string | null;
}

export class RoomHistoryStore {
  private rows = new Map<number, RoomItem>();
  private heldReactions = new Map<string, { at: number; meta: Record<string, unknown> }>();
  private confirmed = new Set<number>();
  private hydrated = false;
  private liveAnchor: number | null = null;
  private olderCursor: string | null = null;
  private headBusy = false;
  private olderBusy = false;
  private historyError: string | null = null;
  observationError: string | null = null;
  private actors = new Map<string, Actor>();
  private lastTyping = -Infinity;
  private typingOn = false;
  private abort = new AbortController();
  private generation = 0;
  private listeners = new Set<() => void>();
  private refreshing: Promise<void> | null = null;
  private refreshAgain = false;

  private typingSink: ((active: boolean) => void) | null = null;

  constructor(private readonly deps: RoomHistoryDeps) {}

  /** Where typing signals go when the deps name none (the live observer, once it runs). */
  setTypingSink(sink: ((active: boolean) => void) | null) {
    this.typingSink = sink;
  }

  setObservationError(error: string | null) {
    if (this.observationError === error) return;
    this.observationError = error;
    this.emit();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit() {
    for (const l of [...this.listeners]) l();
  }

  snapshot(): Snapshot {
    const now = this.deps.now();
    return {
      actors: [...this.actors.values()].filter((a) => a.until > now),
      history: [...this.rows.values()].sort((a, b) => a.seq - b.seq),
      nextCursor: this.olderCursor,
      busy: this.headBusy || this.olderBusy,
      error: this.historyError ?? (this.observationError ? `Live updates unavailable: ${this.observationError}` : null),
    };
  }

  /** Begins a new selection: older work is cancelled and the head caught up. */
  start(): Promise<void> {
    this.stop();
    this.generation++;
    this.abort = new AbortController();
    return this.refresh();
  }

  stop() {
    this.abort.abort();
    this.actors.clear();
    this.heldReactions.clear();
    this.typingOn = false;
    this.lastTyping = -Infinity;
    this.refreshing = null;
  }

  private merge(row: HistoryRow): RoomItem | null {
    const item = roomItem(row, this.deps.ownerId);
    if (!item) return null;
    const held = this.heldReactions.get(item.messageId);
    if (held) {
      item.meta = held.meta;
      this.heldReactions.delete(item.messageId);
    }
    this.rows.set(item.seq, item);
    return item;
  }

  /** A live message from the observer. */
  live(row: HistoryRow) {
    if (!this.merge(row)) return;
    if (!this.hydrated && (this.liveAnchor === null || row.seq < this.liveAnchor)) this.liveAnchor = row.seq;
    this.emit();
  }

  /** Catches up the head; a call while one runs makes it run once more. */
  refresh(): Promise<void> {
    if (this.refreshing) {
      this.refreshAgain = true;
      return this.refreshing;
    }
    const run = async () => {
      do {
        this.refreshAgain = false;
        await this.catchUp();
      } while (this.refreshAgain);
    };
    this.refreshing = run().finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  private async catchUp() {
    const generation = this.generation;
    const signal = this.abort.signal;
    this.headBusy = true;
    this.emit();
    const seen = new Set<string>();
    const read: number[] = [];
    let cursor: string | null = null;
    try {
      for (;;) {
        const page = await this.deps.page(cursor, ROOM_PAGE, signal);
        if (generation !== this.generation) return;
        let stop = !page.hasMore;
        for (const row of page.items) {
          if (this.confirmed.has(row.seq)) stop = true;
          if (!this.hydrated && this.liveAnchor !== null && row.seq <= this.liveAnchor) stop = true;
          if (this.merge(row)) read.push(row.seq);
        }
        if (!stop) {
          if (!page.nextCursor) throw new Error('History cursor is missing');
          if (seen.has(page.nextCursor)) throw new Error('History cursor did not advance');
          seen.add(page.nextCursor);
        }
        if (stop) {
          if (!this.hydrated) this.olderCursor = page.hasMore ? page.nextCursor : null;
          break;
        }
        cursor = page.nextCursor;
      }
      for (const seq of read) this.confirmed.add(seq);
      this.hydrated = true;
      this.historyError = null;
    } catch (error) {
      if (generation !== this.generation) return;
      this.historyError = `History recovery incomplete: ${(error as Error).message}`;
    } finally {
      if (generation === this.generation) {
        this.headBusy = false;
        this.emit();
      }
    }
  }

  /** The page before the older cursor; a failure keeps its error and a later call retries. */
  async loadOlder() {
    if (this.olderBusy || !this.olderCursor) return;
    const generation = this.generation;
    this.olderBusy = true;
    this.emit();
    try {
      const page = await this.deps.page(this.olderCursor, ROOM_PAGE, this.abort.signal);
      if (generation !== this.generation) return;
      for (const row of page.items) if (this.merge(row)) this.confirmed.add(row.seq);
      this.olderCursor = page.hasMore ? page.nextCursor : null;
      this.historyError = null;
    } catch (error) {
      if (generation === this.generation) this.historyError = `History recovery incomplete: ${(error as Error).message}`;
    } finally {
      if (generation === this.generation) {
        this.olderBusy = false;
        this.emit();
      }
    }
  }

  /** A reaction event; one without detail is a reset and triggers a catch-up. */
  reaction(event: { message_id?: string; meta?: Record<string, unknown> | null; at?: number }) {
    if (!event.message_id || !event.meta) {
      void this.refresh();
      return;
    }
    const item = [...this.rows.values()].find((r) => r.messageId === event.message_id);
    if (item) {
      item.meta = event.meta;
      this.rows.set(item.seq, { ...item });
      this.emit();
      return;
    }
    const at = event.at ?? this.deps.now();
    const held = this.heldReactions.get(event.message_id);
    if (!held || held.at <= at) this.heldReactions.set(event.message_id, { at, meta: event.meta });
  }

  /** The user types (true) or stopped (false): "typing" at most once every 2 s, "stopped" at once. */
  typing(active: boolean) {
    const now = this.deps.now();
    if (active) {
      if (this.typingOn && now - this.lastTyping < TYPING_EVERY_MS) return;
      this.typingOn = true;
      this.lastTyping = now;
      (this.deps.typing ?? this.typingSink)?.(true);
    } else if (this.typingOn) {
      this.typingOn = false;
      this.lastTyping = -Infinity;
      (this.deps.typing ?? this.typingSink)?.(false);
    }
  }

  activity(actors: Array<{ kind: string; id: string; expiresInMs: number }>) {
    const now = this.deps.now();
    for (const a of actors) this.actors.set(`${a.kind}:${a.id}`, { kind: a.kind, id: a.id, until: now + a.expiresInMs });
    this.emit();
  }
}

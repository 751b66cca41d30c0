// A conversation's state as its view reads it: the transcript (history merged with live rows), the turn
// in progress, options, requests and notices, receipts and reactions, and read-aloud of replies. The
// controller (controller.ts) adds the connection and the backend calls that feed it.
import type { AgentSummary } from '../api/agents';
import type { ReadAloud } from '../voice/read_aloud';
import { mergeReactions, type ReactionFrame, type Receipts } from './session_state';
import {
  NOTICES, STAGE_LABELS,
  type Approval, type ConfigOption, type ConversationDeps, type Elicitation, type HistoryRow, type Message, type Mount,
  type Notice, type Phase, type SessionModes, type Stage,
} from './types';
import { mergeTranscript, replayRows, withReceipts } from './history';
import type { ChunkedText } from './flat_text';

export interface Turn {
  attempted: boolean; acked: boolean; cancelled: boolean; reply: Message | null; userRow: Message | null; promptText: string;
  spoken: boolean;
  /** The reply's text and thoughts as they stream in. */
  text: ChunkedText; thoughts: ChunkedText;
  /** The newest history row held when the prompt was added: history rows after it may be this turn's. */
  afterSeq: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export abstract class ConversationState {
  phase: Phase = 'idle';
  mount: Mount = 'DISCONNECTED';
  stage: Stage | null = null;
  error: string | null = null;
  /** The thrown value of the last setup failure, for its detail lines. */
  failure: unknown = null;
  notice: Notice | null = null;
  historyNotice: { kind: string; text: string } | null = null;
  messages: Message[] = [];
  approvals: Approval[] = [];
  elicitations: Elicitation[] = [];
  configOptions: ConfigOption[] = [];
  pendingOptions = new Map<string, string>();
  sessionId: string | null = null;
  busy = false;
  hasMoreHistory = false;
  cwd: string | null = null;
  modes: SessionModes | null = null;
  pendingMode: string | null = null;
  receipts: Receipts | null = null;
  /** The session's tool mode (`ask`, `auto` or `none`), as last read or set. */
  toolMode: string | null = null;
  /** A tool mode chosen before the session existed: applied once it does. */
  pendingToolMode: string | null = null;
  savingToolMode = false;
  /** Why the last history navigation failed (null when it found its row or was ended by a change). */
  navigationError: string | null = null;

  protected turn: Turn | null = null;
  protected starting: Turn | null = null;
  protected counter = 0;
  protected history: HistoryRow[] = [];
  protected olderCursor: string | null = null;
  protected listeners = new Set<() => void>();
  protected disposed = false;
  protected audioTimer: ReturnType<typeof setInterval> | null = null;
  protected abstract readonly deps: ConversationDeps;

  constructor(readonly agent: AgentSummary, protected readonly voice: ReadAloud) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get stageLabel() { return this.stage ? STAGE_LABELS[this.stage] : null; }

  get noticeText() { return this.notice ? NOTICES[this.notice] : null; }

  protected emit() {
    for (const l of [...this.listeners]) l();
  }

  protected replyRow(): Message {
    const turn = this.turn;
    if (turn?.reply) return turn.reply;
    const row = this.addRow('assistant', '', { status: 'streaming' });
    if (turn) turn.reply = row;
    return row;
  }

  protected addRow(role: 'user' | 'assistant', text: string, extra: Partial<Message> = {}): Message {
    const row: Message = { id: `live-${++this.counter}`, role, text, provenance: 'live', ts: Date.now(), ...extra };
    this.messages = [...this.messages, row];
    return row;
  }

  protected merge(rows: HistoryRow[]) {
    const bySeq = new Map(this.history.map((r) => [r.seq, r]));
    for (const r of rows) if (!bySeq.has(r.seq)) bySeq.set(r.seq, r);
    this.history = [...bySeq.values()].sort((a, b) => a.seq - b.seq);
    const replayed = replayRows(this.history, this.deps.agentsBase ?? null);
    const turn = this.turn;
    this.messages = mergeTranscript(replayed, this.messages, turn ? { user: turn.userRow, reply: turn.reply, afterSeq: turn.afterSeq } : null);
    this.applyReceipts();
  }

  protected applyReceipts() {
    if (this.receipts) this.messages = withReceipts(this.messages, this.receipts) ?? this.messages;
  }

  /** A reactions event of the live agent events: patches one message of this agent and session. */
  applyReaction(frame: ReactionFrame): boolean {
    if (frame.agent_id !== this.agent.id || frame.session_id !== this.sessionId) return false;
    const row = this.history.find((r) => r.seq === frame.seq);
    if (row) row.meta = mergeReactions(row.meta, frame.meta);
    let hit = false;
    this.messages = this.messages.map((m) => {
      if (m.messageId !== frame.message_id && m.seq !== frame.seq) return m;
      hit = true;
      return { ...m, meta: mergeReactions(m.meta, frame.meta) };
    });
    if (hit) this.emit();
    return hit;
  }

  protected stopVoice(reply: Message | null) {
    this.voice.stop();
    if (reply?.audioStatus) reply.audioStatus = 'replayable';
  }

  /** Replays an assistant message: current audio stops, playback is unlocked, the text spoken. */
  async replayAudio(messageId: string): Promise<void> {
    const target = this.messages.find((m) => m.id === messageId && m.role === 'assistant');
    if (!target) return;
    this.voice.stop();
    this.messages = this.messages.map((m) => (m.audioStatus === 'playing' ? { ...m, audioStatus: 'replayable' } : m));
    const unlocked = await this.voice.unlock().catch(() => false);
    const mark = (status: Message['audioStatus']) => {
      this.messages = this.messages.map((m) => (m.id === messageId ? { ...m, audioStatus: status } : m));
      this.emit();
    };
    if (!unlocked) return mark('replayable');
    mark('playing');
    const spoken = this.voice.speak(target.text).catch(() => {});
    if (this.voice.active) return this.watchAudio();
    await spoken;
    if (this.messages.find((m) => m.id === messageId)?.audioStatus === 'playing') mark('replayable');
  }

  /** Every 250 ms while a message is spoken: once nothing is, it becomes replayable. */
  protected watchAudio() {
    if (this.audioTimer || !this.voice.active || this.disposed) return;
    this.audioTimer = setInterval(() => {
      if (this.voice.active!()) return;
      clearInterval(this.audioTimer!);
      this.audioTimer = null;
      let changed = false;
      this.messages = this.messages.map((m) => {
        if (m.audioStatus !== 'playing' && m.audioStatus !== 'generating') return m;
        changed = true;
        return { ...m, audioStatus: 'replayable' };
      });
      if (changed) this.emit();
    }, 250);
  }

  stopAudio(): void {
    this.voice.stop();
    this.messages = this.messages.map((m) => (m.audioStatus === 'playing' || m.audioStatus === 'generating' ? { ...m, audioStatus: 'replayable' } : m));
    this.emit();
  }
}

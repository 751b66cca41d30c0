// One conversation with one agent over its pooled ACP socket: resume or create the session, send
// prompts, stream the reply, answer permission and form requests, apply options, stop turns, and
// keep the transcript (history merged with live updates) readable through connection loss. No
// prompt is ever resent by itself.
import type { AgentSummary } from '../api/agents';
import { APIError } from '../api/errors';
import { checkForm, formFields, type FormField } from './forms';
import { refuseForm } from '../cards/form_schema';
import { ConnectionClosed, RpcChannel, RpcError } from './rpc';
import { historyNotice, redactedMessage, usageNote } from '../rules/text';
import { attachmentBlocks, workingDirectory, type PromptBlock, type WrittenAttachment } from '../rules/files';
import { checkAttachments, type PickedAttachment } from './attachments';

export type Phase = 'idle' | 'stopped' | 'connecting' | 'ready' | 'error';
export type Mount = 'STOPPING' | 'STOPPED' | 'DISCONNECTED' | 'STARTING' | 'READY' | 'MOUNTED';
export type Stage = 'connect' | 'runtime-paths' | 'new-session' | 'restore-session' | 'replay' | 'session-connection';

export const STAGE_LABELS: Record<Stage, string> = {
  connect: 'Connecting and initializing ACP',
  'runtime-paths': 'Resolving the runtime working directory',
  'new-session': 'Creating the session',
  'restore-session': 'Restoring the selected session and its original working directory',
  replay: 'Restoring session history',
  'session-connection': 'Session connection',
};

export const NOTICES = {
  'not-sent': 'Your message was not sent. Check the connection and try again.',
  reconnecting: 'Reconnecting…',
  'no-response': 'The agent has not responded in 60 seconds. You can keep waiting or press Stop.',
  'connection-lost': 'Connection lost. The agent keeps working; its results will appear in history.',
  background: 'A turn is still running in the background. Press Stop to cancel it.',
} as const;
export type Notice = keyof typeof NOTICES;

export const DELIVERY_UNCERTAIN = 'Connection lost after input was attempted. Delivery is uncertain; it has not been resent.';
export const RUNNER_OFFLINE_CHAT = "This agent's runner is offline. Chat connects when the runner is back.";
export const PAGINATION_STUCK = 'History pagination did not advance.';
export const PARTIAL_HISTORY = "Couldn't load earlier messages. Tap to retry.";
export const NO_RESPONSE_MS = 60_000;
export const HISTORY_PAGE = 100;
export const OLDER_PAGE = 25;
export const CATCH_UP_RETRIES_MS = [1000, 2000, 4000];

export interface ToolRow {
  id: string; title: string; status: string; startedAt: number; durationMs?: number;
  /** What the tool card shows: the call's kind, content, raw input and raw output as last reported. */
  kind?: string; content?: unknown[]; rawInput?: unknown; rawOutput?: unknown;
}

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  thoughts?: string;
  toolCalls?: ToolRow[];
  plan?: unknown[];
  provenance: 'live' | 'replayed';
  seq?: number;
  messageId?: string;
  status?: 'streaming' | 'completed' | 'interrupted';
  error?: boolean;
  note?: boolean;
  ts: number;
}

export interface Approval {
  requestKey: string;
  toolCallId: string | null;
  title: string;
  kind: string | null;
  options: Array<{ optionId: string; name: string; kind?: string }>;
  respond(optionId: string | null): void;
}

export interface Elicitation {
  requestKey: string;
  message: string;
  fields: FormField[];
  /** The requested schema, for choices with titles and default values. */
  schema: unknown;
  error: string | null;
  respond(action: 'accept' | 'decline' | 'cancel', values?: Record<string, unknown>): boolean;
}

export interface ConfigOption {
  id: string;
  name: string;
  type?: string;
  currentValue?: unknown;
  options?: Array<{ value: string; name?: string }>;
}

export interface HistoryRow { session_id: string; seq: number; role: string; acp: Record<string, unknown> }

/** What the conversation needs from the rest of the app. */
export interface ConversationDeps {
  acquire(agentId: string, sessionId?: string | null): Promise<{ connection: { socket: WebSocket }; release(): void }>;
  runtimeCwd(agentId: string): Promise<string | null>;
  sessionSetup(sessionId: string, agentId: string): Promise<{ cwd?: string | null } | null>;
  messages(sessionId: string, query: { cursor?: string | null; limit: number }): Promise<{ items: HistoryRow[]; nextCursor: string | null; hasMore: boolean }>;
  session(sessionId: string): Promise<Record<string, unknown> | null>;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  /** Writes attachments into the agent's `.inbox/` (one attempt each). */
  writeFiles?(agentId: string, onRunner: boolean, files: PickedAttachment[]): Promise<WrittenAttachment[]>;
  /** Read-aloud: silent until talk mode exists. */
  speak?(text: string): void;
}

/** Turns whose connection dropped after the agent acknowledged them, by agent and session. */
export const backgroundTurns = new Map<string, { agentId: string; sessionId: string; promptText: string; since: number }>();
const turnKey = (agentId: string, sessionId: string) => `${agentId}#${sessionId}`;

interface Turn {
  attempted: boolean; acked: boolean; cancelled: boolean; reply: Message | null; userRow: Message | null; promptText: string;
  timer: ReturnType<typeof setTimeout> | null;
}

const CHAT_FAMILIES = ['opencode', 'codex', 'claude-code', 'goose', 'kimi-code', 'pi', 'mirel-agent', 'openclaw_acp', 'hermes_acp', 'openclaw', 'hermes-agent'];

const textOf = (content: unknown): string => {
  if (!content || typeof content !== 'object') return '';
  const c = content as { type?: string; text?: unknown };
  return c.type === 'text' && typeof c.text === 'string' ? c.text : '';
};

/** The notification that carries a published artifact revision of the session. */
export const ARTIFACT_NOTICE = '_quellan/artifact';

function toolDetail(update: Record<string, unknown>): Partial<ToolRow> {
  const out: Partial<ToolRow> = {};
  if (typeof update.kind === 'string') out.kind = update.kind;
  if (Array.isArray(update.content)) out.content = update.content;
  if (update.rawInput !== undefined) out.rawInput = update.rawInput;
  if (update.rawOutput !== undefined) out.rawOutput = update.rawOutput;
  return out;
}

export class ConversationController {
  phase: Phase = 'idle';
  mount: Mount = 'DISCONNECTED';
  stage: Stage | null = null;
  error: string | null = null;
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

  private channel: RpcChannel | null = null;
  private release: (() => void) | null = null;
  private detach: Array<() => void> = [];
  private attempt = 0;
  private connecting: Promise<boolean> | null = null;
  private turn: Turn | null = null;
  private starting: Turn | null = null;
  private counter = 0;
  private history: HistoryRow[] = [];
  private olderCursor: string | null = null;
  private historyLoad: Promise<void> = Promise.resolve();
  private listeners = new Set<() => void>();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(readonly agent: AgentSummary, private readonly deps: ConversationDeps, explicitSession: string | null = null) {
    this.open(explicitSession);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get connected() { return this.channel !== null && !this.channel.closed; }
  get stageLabel() { return this.stage ? STAGE_LABELS[this.stage] : null; }
  get noticeText() { return this.notice ? NOTICES[this.notice] : null; }

  private emit() {
    for (const l of [...this.listeners]) l();
  }

  private storageKey() { return `acp-session:${this.agent.id}`; }

  private open(explicit: string | null) {
    const family = this.agent.runtime ?? '';
    if (!CHAT_FAMILIES.includes(family) || this.agent.state !== 'RUNNING') {
      this.phase = this.agent.state === 'RUNNING' ? 'idle' : 'stopped';
      return;
    }
    if (this.agent.runner && this.agent.disconnected_at) {
      this.phase = 'error';
      this.error = RUNNER_OFFLINE_CHAT;
      return;
    }
    this.phase = 'ready';
    this.mount = 'DISCONNECTED';
    this.sessionId = explicit ?? this.deps.storage.get(this.storageKey());
    if (this.sessionId && backgroundTurns.has(turnKey(this.agent.id, this.sessionId))) this.notice = 'background';
    if (this.sessionId) void this.loadHistory();
  }

  /** Closing the view: everything pending is answered and the connection let go. */
  close() {
    this.attempt++;
    this.clearTurnTimer();
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.cancelPending();
    this.releaseConnection();
    this.listeners.clear();
  }

  /** Connects and mounts the session; false (with the failure shown) when that failed. */
  connect(): Promise<boolean> {
    if (this.connected && this.mount === 'MOUNTED') return Promise.resolve(true);
    this.connecting ??= this.doConnect().finally(() => {
      this.connecting = null;
    });
    return this.connecting;
  }

  private async doConnect(): Promise<boolean> {
    const attempt = ++this.attempt;
    const current = () => attempt === this.attempt;
    let stage: Stage = 'connect';
    const set = (s: Stage) => {
      stage = s;
      this.stage = s;
      this.emit();
    };
    try {
      this.phase = 'connecting';
      this.mount = 'STARTING';
      this.error = null;
      set('connect');
      const held = await this.deps.acquire(this.agent.id);
      if (!current()) {
        held.release();
        return false;
      }
      this.release = held.release;
      this.attach(RpcChannel.of(held.connection.socket));
      this.mount = 'READY';
      set('runtime-paths');
      const runtimeCwd = await this.deps.runtimeCwd(this.agent.id).catch(() => null);
      const syncRoot = (this.agent.launchConfig?.workspace_sync as { root?: string } | undefined)?.root ?? null;
      this.cwd = workingDirectory(runtimeCwd, syncRoot);
      if (!current()) return false;
      let resumed = false;
      if (this.sessionId) {
        set('restore-session');
        resumed = await this.resume(this.sessionId);
        if (!current()) return false;
      }
      if (!resumed) {
        set('new-session');
        const result = await this.channel!.request<{ sessionId: string; configOptions?: ConfigOption[] }>('session/new', {
          cwd: this.cwd, mcpServers: [],
        });
        if (!current()) return false;
        this.sessionId = result.sessionId;
        this.deps.storage.set(this.storageKey(), result.sessionId);
        this.configOptions = Array.isArray(result.configOptions) ? result.configOptions : [];
      }
      this.phase = 'ready';
      this.mount = 'MOUNTED';
      set('session-connection');
      void this.loadHistory();
      return true;
    } catch (error) {
      if (!current()) return false;
      this.phase = 'error';
      this.mount = 'DISCONNECTED';
      this.error = this.failureText(error);
      console.error('[quellan] chat setup failed:', { stage, agent: this.agent.id, session: this.sessionId, error: this.error });
      this.releaseConnection();
      this.emit();
      return false;
    }
  }

  /** Resumes a stored session; false when the backend no longer knows it (a new one starts). */
  private async resume(sessionId: string): Promise<boolean> {
    let cwd = this.cwd;
    try {
      const setup = await this.deps.sessionSetup(sessionId, this.agent.id);
      if (setup?.cwd) cwd = setup.cwd;
    } catch (error) {
      if (error instanceof APIError && error.statusCode === 404) return this.forget();
      throw error;
    }
    try {
      const result = await this.channel!.request<{ configOptions?: ConfigOption[] }>('session/resume', { sessionId, cwd, mcpServers: [] });
      this.cwd = cwd;
      if (Array.isArray(result?.configOptions)) this.configOptions = result.configOptions;
      return true;
    } catch (error) {
      if (error instanceof RpcError && (error.code === -32002 || /not found/i.test(error.message))) return this.forget();
      throw error;
    }
  }

  private forget(): false {
    this.deps.storage.remove(this.storageKey());
    this.sessionId = null;
    this.history = [];
    this.messages = [];
    return false;
  }

  private failureText(error: unknown): string {
    const chain: string[] = [];
    let e: unknown = error;
    for (let i = 0; e && i < 5; i++) {
      chain.push(redactedMessage(e));
      e = (e as { cause?: unknown }).cause;
    }
    return chain.join(' — caused by: ');
  }

  private attach(channel: RpcChannel) {
    this.detachAll();
    this.channel = channel;
    this.detach.push(channel.onNotification((method, params) => {
      if (method === 'session/update') this.onUpdate(params);
      else if (method === ARTIFACT_NOTICE && params.sessionId === this.sessionId) this.onArtifact?.(params);
    }));
    this.detach.push(channel.claim((method, params) => {
      if (method === 'session/request_permission') return this.onPermission(params);
      if (method === 'elicitation/create') return this.onElicitation(params);
      return undefined;
    }));
    channel.fallback('session/request_permission', () => ({ outcome: { outcome: 'cancelled' } }));
    channel.fallback('elicitation/create', () => {
      throw new Error('No elicitation responder for this scope');
    });
    this.detach.push(channel.onClose((closed) => this.onClose(closed)));
  }

  private detachAll() {
    for (const d of this.detach.splice(0)) d();
  }

  private releaseConnection() {
    this.detachAll();
    this.channel = null;
    this.release?.();
    this.release = null;
  }

  private onClose(closed: ConnectionClosed) {
    const turn = this.turn;
    this.cancelPending();
    this.releaseConnection();
    this.mount = 'DISCONNECTED';
    if (turn && turn.acked && !turn.cancelled && this.sessionId) {
      backgroundTurns.set(turnKey(this.agent.id, this.sessionId), {
        agentId: this.agent.id, sessionId: this.sessionId, promptText: turn.promptText, since: Date.now(),
      });
      this.notice = 'connection-lost';
      this.phase = 'ready';
    } else {
      this.phase = 'error';
      this.error = closed.message || `Connection closed (${closed.code})`;
      if (turn?.reply) turn.reply.status = 'interrupted';
      if (turn?.attempted && !turn.cancelled) this.addRow('assistant', DELIVERY_UNCERTAIN, { error: true });
    }
    this.emit();
  }

  /** Published artifact revisions of this session (the cards' store listens here). */
  onArtifact: ((revision: Record<string, unknown>) => void) | null = null;

  private onUpdate(params: Record<string, unknown>) {
    if (params.sessionId !== this.sessionId) return;
    const update = (params.update ?? {}) as Record<string, unknown>;
    const kind = update.sessionUpdate;
    const turn = this.turn;
    if (turn && !turn.acked && kind !== 'user_message_chunk') {
      turn.acked = true;
      this.clearTurnTimer();
      if (this.notice === 'no-response') this.notice = null;
    }
    switch (kind) {
      case 'agent_message_chunk': {
        const reply = this.replyRow();
        reply.text += textOf(update.content);
        this.deps.speak?.(textOf(update.content));
        break;
      }
      case 'agent_thought_chunk': {
        const reply = this.replyRow();
        reply.thoughts = (reply.thoughts ?? '') + textOf(update.content);
        break;
      }
      case 'tool_call': {
        const reply = this.replyRow();
        reply.toolCalls = [...(reply.toolCalls ?? []), {
          id: String(update.toolCallId ?? ''), title: String(update.title ?? 'Tool'), status: String(update.status ?? 'pending'), startedAt: Date.now(),
          ...toolDetail(update),
        }];
        break;
      }
      case 'tool_call_update': {
        for (const m of this.messages) {
          const row = m.toolCalls?.find((t) => t.id === update.toolCallId);
          if (!row) continue;
          if (typeof update.status === 'string') row.status = update.status;
          if (typeof update.title === 'string') row.title = update.title;
          Object.assign(row, toolDetail(update));
          if (row.status === 'completed' || row.status === 'failed') row.durationMs = Date.now() - row.startedAt;
        }
        break;
      }
      case 'plan': {
        if (Array.isArray(update.entries)) this.replyRow().plan = update.entries;
        break;
      }
      case 'usage_update': {
        const cost = update.cost as { amount: number; currency: string } | null | undefined;
        this.addRow('assistant', usageNote(update.used as number, update.size as number, cost), { note: true });
        break;
      }
      case 'config_option_update':
        if (Array.isArray(update.configOptions)) this.configOptions = update.configOptions as ConfigOption[];
        break;
      case 'current_mode_update':
        this.addRow('assistant', `Mode → ${String(update.currentModeId ?? update.modeId ?? '')}`, { note: true });
        break;
      default:
        break;
    }
    this.messages = [...this.messages];
    this.emit();
  }

  private replyRow(): Message {
    const turn = this.turn;
    if (turn?.reply) return turn.reply;
    const row = this.addRow('assistant', '', { status: 'streaming' });
    if (turn) turn.reply = row;
    return row;
  }

  private addRow(role: 'user' | 'assistant', text: string, extra: Partial<Message> = {}): Message {
    const row: Message = { id: `live-${++this.counter}`, role, text, provenance: 'live', ts: Date.now(), ...extra };
    this.messages = [...this.messages, row];
    return row;
  }

  private onPermission(params: Record<string, unknown>): Promise<unknown> {
    if (params.sessionId !== this.sessionId || !this.turn || this.turn.cancelled) {
      return Promise.resolve({ outcome: { outcome: 'cancelled' } });
    }
    return new Promise((resolve) => {
      const toolCall = (params.toolCall ?? {}) as Record<string, unknown>;
      const options = (Array.isArray(params.options) ? params.options : []) as Approval['options'];
      const approval: Approval = {
        requestKey: `approval-${++this.counter}`,
        toolCallId: typeof toolCall.toolCallId === 'string' ? toolCall.toolCallId : null,
        title: typeof toolCall.title === 'string' && toolCall.title ? toolCall.title : 'Permission requested',
        kind: typeof toolCall.kind === 'string' ? toolCall.kind : null,
        options,
        respond: (optionId) => {
          if (optionId !== null && !options.some((o) => o.optionId === optionId)) return;
          this.approvals = this.approvals.filter((a) => a !== approval);
          resolve(optionId === null ? { outcome: { outcome: 'cancelled' } } : { outcome: { outcome: 'selected', optionId } });
          this.emit();
        },
      };
      this.approvals = [...this.approvals, approval];
      this.emit();
    });
  }

  private onElicitation(params: Record<string, unknown>): Promise<unknown> | undefined {
    if (!params.sessionId || params.sessionId !== this.sessionId) return undefined;
    const refusal = refuseForm(params);
    if (refusal) return Promise.reject(new Error(refusal));
    return new Promise((resolve) => {
      const fields = formFields(params.requestedSchema);
      const form: Elicitation = {
        requestKey: `elicitation-${++this.counter}`,
        message: typeof params.message === 'string' ? params.message : '',
        fields,
        schema: params.requestedSchema,
        error: null,
        respond: (action, values = {}) => {
          if (action === 'accept') {
            const error = checkForm(fields, values);
            if (error) {
              form.error = error;
              this.elicitations = [...this.elicitations];
              this.emit();
              return false;
            }
          }
          this.elicitations = this.elicitations.filter((e) => e !== form);
          resolve(action === 'accept' ? { action, content: values } : { action });
          this.emit();
          return true;
        },
      };
      this.elicitations = [...this.elicitations, form];
      this.emit();
    });
  }

  private cancelPending() {
    for (const a of [...this.approvals]) a.respond(null);
    for (const e of [...this.elicitations]) e.respond('cancel');
    this.approvals = [];
    this.elicitations = [];
  }

  /** Chooses an option value for the next prompt (applied before it is sent). */
  chooseOption(configId: string, value: string) {
    this.pendingOptions.set(configId, value);
    this.emit();
  }

  private async applyPendingOptions(): Promise<string | null> {
    const ids = [...this.pendingOptions.keys()].sort((a, b) => (a === 'model' ? -1 : b === 'model' ? 1 : 0));
    for (const id of ids) {
      const value = this.pendingOptions.get(id)!;
      this.pendingOptions.delete(id);
      const option = this.configOptions.find((o) => o.id === id);
      const offered = option?.options?.some((o) => o.value === value);
      if (!option || !offered) return `${option?.name ?? id}: selected value is no longer advertised`;
      if (option.currentValue === value) continue;
      const result = await this.channel!.request<{ configOptions?: ConfigOption[] }>('session/set_config_option', {
        sessionId: this.sessionId, configId: id, value,
      });
      if (Array.isArray(result?.configOptions)) this.configOptions = result.configOptions;
    }
    return null;
  }

  /** Sends a prompt; `blocks` are extra prompt blocks (attachments) placed before the text. */
  async send(text: string, blocks: PromptBlock[] = [], files: PickedAttachment[] = []): Promise<void> {
    if ((!text.trim() && !blocks.length && !files.length) || this.busy) return;
    const onRunner = Boolean(this.agent.runner);
    const tooLarge = checkAttachments(files, onRunner);
    if (tooLarge) {
      this.addRow('assistant', tooLarge, { error: true });
      this.emit();
      return;
    }
    this.busy = true;
    this.emit();
    const turn: Turn = { attempted: false, acked: false, cancelled: false, reply: null, userRow: null, promptText: text, timer: null };
    this.starting = turn;
    try {
      if (!(await this.connect()) || !this.channel || !this.sessionId) {
        this.notice = 'not-sent';
        return;
      }
      let refused: string | null;
      try {
        refused = await this.applyPendingOptions();
      } catch (error) {
        if (error instanceof ConnectionClosed) {
          this.notice = 'not-sent';
          return;
        }
        throw error;
      }
      if (refused) {
        this.addRow('assistant', refused, { error: true });
        return;
      }
      if (!this.channel || this.channel.closed) {
        this.notice = 'not-sent';
        return;
      }
      if (this.notice === 'not-sent') this.notice = null;
      // Stop before the prompt went out drops the turn.
      if (turn.cancelled) return;
      turn.userRow = this.addRow('user', text);
      this.turn = turn;
      turn.timer = setTimeout(() => {
        if (this.turn === turn && !turn.acked && !turn.cancelled) {
          this.notice = 'no-response';
          this.emit();
        }
      }, NO_RESPONSE_MS);
      const prompt: PromptBlock[] = [...blocks];
      if (files.length) {
        if (!this.deps.writeFiles) throw new Error('Attachments are not available here.');
        const written = await this.deps.writeFiles(this.agent.id, onRunner, files);
        prompt.push(...attachmentBlocks(written, this.cwd ?? workingDirectory(null, null), false));
      }
      if (text.trim()) prompt.push({ type: 'text', text });
      turn.attempted = true;
      this.emit();
      const result = await this.channel.request<{ stopReason?: string }>('session/prompt', { sessionId: this.sessionId, prompt });
      if (turn.reply) turn.reply.status = result?.stopReason === 'end_turn' ? 'completed' : 'interrupted';
      else if (result?.stopReason === 'end_turn') this.replyRow().status = 'completed';
    } catch (error) {
      if (!(error instanceof ConnectionClosed) && !turn.cancelled) {
        if (turn.reply) turn.reply.status = 'interrupted';
        this.addRow('assistant', redactedMessage(error), { error: true });
      }
    } finally {
      if (turn.timer) clearTimeout(turn.timer);
      if (this.turn === turn) this.turn = null;
      if (this.starting === turn) this.starting = null;
      this.busy = false;
      this.messages = [...this.messages];
      this.emit();
    }
  }

  private clearTurnTimer() {
    if (this.turn?.timer) clearTimeout(this.turn.timer);
    if (this.turn) this.turn.timer = null;
  }

  /** Stop: the turn is cancelled at the agent, pending requests answered, history re-read. */
  async cancel(): Promise<void> {
    if (this.starting && !this.starting.attempted) this.starting.cancelled = true;
    const turn = this.turn;
    if (turn) {
      turn.cancelled = true;
      this.clearTurnTimer();
      if (this.notice === 'no-response') this.notice = null;
    }
    this.cancelPending();
    const key = this.sessionId ? turnKey(this.agent.id, this.sessionId) : null;
    const background = key ? backgroundTurns.get(key) : undefined;
    if (!this.connected && background) {
      // The agent may still be working on it: reopen the connection to cancel it there.
      const reopened = await this.connect();
      if (!reopened || !this.channel) {
        this.addRow('assistant', `Cancellation failed: ${this.error ?? 'the connection could not be reopened'}`, { error: true });
        this.finishBackground(key!);
        return;
      }
    }
    if (this.channel && this.sessionId) {
      try {
        this.channel.notify('session/cancel', { sessionId: this.sessionId });
      } catch (error) {
        this.addRow('assistant', `Cancellation failed: ${redactedMessage(error)}`, { error: true });
      }
    }
    if (key) this.finishBackground(key);
    else this.emit();
  }

  private finishBackground(key: string) {
    backgroundTurns.delete(key);
    if (this.notice === 'background' || this.notice === 'connection-lost') this.notice = null;
    this.emit();
    void this.loadHistory();
  }

  /** Reconnects after a failure. */
  retry(): Promise<boolean> {
    return this.connect();
  }

  // History ------------------------------------------------------------------------------------

  /** Reads the newest page (and, with rows retained, newer pages until they overlap). */
  loadHistory(): Promise<void> {
    this.historyLoad = this.historyLoad.then(() => this.readHistory(0));
    return this.historyLoad;
  }

  private async readHistory(failures: number): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId) return;
    const retained = this.history.length > 0;
    try {
      const page = await this.deps.messages(sessionId, { limit: HISTORY_PAGE });
      if (sessionId !== this.sessionId) return;
      this.merge(page.items);
      if (!retained) {
        this.olderCursor = page.nextCursor;
        this.hasMoreHistory = page.hasMore && Boolean(page.nextCursor);
      }
      if (this.historyNotice?.kind === 'partial' || this.historyNotice?.kind === 'error') this.historyNotice = null;
      await this.afterHistory(sessionId);
    } catch (error) {
      if (sessionId !== this.sessionId) return;
      if (retained) {
        this.historyNotice = { kind: 'partial', text: PARTIAL_HISTORY };
        if (failures < CATCH_UP_RETRIES_MS.length) {
          this.retryTimer = setTimeout(() => {
            this.historyLoad = this.historyLoad.then(() => this.readHistory(failures + 1));
          }, CATCH_UP_RETRIES_MS[failures]);
        }
      } else {
        this.historyNotice = { kind: 'error', text: `History is unavailable: ${redactedMessage(error)}` };
      }
    }
    this.emit();
  }

  /** Loads 25 older rows before the cursor. */
  loadOlderHistory(): Promise<void> {
    this.historyLoad = this.historyLoad.then(async () => {
      const sessionId = this.sessionId;
      if (!sessionId || !this.olderCursor) return;
      const cursor = this.olderCursor;
      try {
        const page = await this.deps.messages(sessionId, { cursor, limit: OLDER_PAGE });
        if (page.nextCursor && page.nextCursor === cursor) throw new Error(PAGINATION_STUCK);
        this.merge(page.items);
        this.olderCursor = page.nextCursor;
        this.hasMoreHistory = page.hasMore && Boolean(page.nextCursor);
      } catch (error) {
        this.historyNotice = { kind: 'error', text: redactedMessage(error) };
      }
      this.emit();
    });
    return this.historyLoad;
  }

  private async afterHistory(sessionId: string) {
    if (this.history.length === 0) {
      const session = await this.deps.session(sessionId).catch(() => null);
      const outcome = (session?.import_outcome ?? (session?.history_import as { outcome?: string } | undefined)?.outcome) as string | undefined;
      this.historyNotice = historyNotice(outcome);
    } else if (this.historyNotice && this.historyNotice.kind !== 'partial' && this.historyNotice.kind !== 'error') {
      this.historyNotice = null;
    }
    // A background turn whose reply history now shows complete is over.
    const key = turnKey(this.agent.id, sessionId);
    const background = backgroundTurns.get(key);
    if (background && this.turnDoneInHistory(background.promptText)) {
      backgroundTurns.delete(key);
      if (this.notice === 'connection-lost' || this.notice === 'background') this.notice = null;
    }
  }

  private turnDoneInHistory(promptText: string): boolean {
    const rows = this.history;
    let at = -1;
    rows.forEach((r, i) => {
      if (r.role === 'user' && this.rowText(r) === promptText) at = i;
    });
    return at >= 0 && rows.slice(at + 1).some((r) => (r.acp as { stopReason?: string }).stopReason === 'end_turn' || r.role === 'assistant'
      && (r.acp as { done?: boolean }).done === true);
  }

  private rowText(row: HistoryRow): string {
    const acp = row.acp as { params?: { prompt?: unknown[]; update?: { content?: unknown } } };
    if (Array.isArray(acp.params?.prompt)) return acp.params!.prompt!.map(textOf).join('');
    return textOf(acp.params?.update?.content);
  }

  private merge(rows: HistoryRow[]) {
    const bySeq = new Map(this.history.map((r) => [r.seq, r]));
    for (const r of rows) if (!bySeq.has(r.seq)) bySeq.set(r.seq, r);
    this.history = [...bySeq.values()].sort((a, b) => a.seq - b.seq);
    const replayed: Message[] = [];
    for (const row of this.history) {
      const acp = row.acp as { params?: { update?: { sessionUpdate?: string } } };
      const text = this.rowText(row);
      if (row.role === 'user') {
        replayed.push({ id: `seq-${row.seq}`, role: 'user', text, provenance: 'replayed', seq: row.seq, ts: 0 });
      } else if (row.role === 'assistant' && acp.params?.update?.sessionUpdate === 'agent_message_chunk') {
        const last = replayed.at(-1);
        if (last && last.role === 'assistant' && !last.note) last.text += text;
        else replayed.push({ id: `seq-${row.seq}`, role: 'assistant', text, provenance: 'replayed', seq: row.seq, ts: 0, status: 'completed' });
      }
    }
    // Live rows already in history are dropped (each history row matches once; a reply cut short
    // by a lost connection matches the longer one history holds); the running turn keeps its own.
    const matched = new Set<Message>();
    const live = this.messages.filter((m) => {
      if (m.provenance !== 'live') return false;
      if (m.error || m.note || (this.turn && (m === this.turn.reply || m === this.turn.userRow))) return true;
      const twin = replayed.find((r) => !matched.has(r) && r.role === m.role
        && (r.text === m.text || (m.role === 'assistant' && r.text.startsWith(m.text))));
      if (!twin) return true;
      matched.add(twin);
      return false;
    });
    this.messages = [...replayed, ...live];
  }

}

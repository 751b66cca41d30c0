// One conversation with one agent over its pooled ACP socket: resume or create the session, send
// prompts, stream the reply, answer permission and form requests, apply options, stop turns, and
// keep the transcript (history merged with live updates) readable through connection loss. No
// prompt is ever resent by itself. The state it keeps and the view reads is in controller_state.ts.
import type { AgentSummary } from '../api/agents';
import { APIError } from '../api/errors';
import { elicitationRefusal, makeApproval, makeElicitation } from './requests';
import { ConnectionClosed, RpcChannel, RpcError } from './rpc';
import { historyNotice, redactedMessage, usageNote } from '../rules/text';
import { attachmentBlocks, workingDirectory, type PromptBlock } from '../rules/files';
import { checkAttachments, type PickedAttachment } from './attachments';
import { artifactReference, receiptsOf, sessionSettings } from './session_state';
import { silentReadAloud } from '../voice/read_aloud';
import {
  CATCH_UP_RETRIES_MS, DELIVERY_UNCERTAIN, HISTORY_PAGE, NATIVE_MODE_GONE, NO_RESPONSE_MS, OLDER_PAGE, PAGINATION_STUCK,
  PARTIAL_HISTORY, REACTIONS_UNAVAILABLE, RECONNECT_DELAYS_MS, RUNNER_OFFLINE_CHAT, SEARCH_HIT_UNAVAILABLE,
  type ConfigOption, type ConversationDeps, type SessionModes, type Stage, type ToolRow,
} from './types';
import { modesOf, textOf, turnDoneInHistory } from './history';
import { ChunkedText } from './flat_text';
import { ConversationState, type Turn } from './controller_state';

export * from './types';

/** Turns whose connection dropped after the agent acknowledged them, by agent and session. */
export const backgroundTurns = new Map<string, { agentId: string; sessionId: string; promptText: string; since: number }>();
const turnKey = (agentId: string, sessionId: string) => `${agentId}#${sessionId}`;

const CHAT_FAMILIES = ['opencode', 'codex', 'claude-code', 'goose', 'kimi-code', 'pi', 'mirel-agent', 'openclaw_acp', 'hermes_acp', 'openclaw', 'hermes-agent'];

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

export class ConversationController extends ConversationState {

  private channel: RpcChannel | null = null;
  private release: (() => void) | null = null;
  private detach: Array<() => void> = [];
  private attempt = 0;
  private connecting: Promise<boolean> | null = null;
  private historyLoad: Promise<void> = Promise.resolve();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(agent: AgentSummary, protected readonly deps: ConversationDeps, explicitSession: string | null = null) {
    super(agent, deps.readAloud ?? silentReadAloud);
    this.open(explicitSession);
  }

  get connected() { return this.channel !== null && !this.channel.closed; }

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
    this.disposed = true;
    this.attempt++;
    this.clearTurnTimer();
    if (this.retryTimer) clearTimeout(this.retryTimer);
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    if (this.audioTimer) clearInterval(this.audioTimer);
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
        // A fresh conversation starts with the settings of the agent's most recent session.
        let previous: { model?: unknown; mode?: unknown } = {};
        if (this.deps.previousSession) {
          try {
            previous = sessionSettings(await this.deps.previousSession(this.agent.id));
          } catch (error) {
            this.addRow('assistant', `Previous settings: ${redactedMessage(error)}`, { error: true });
          }
          if (!current()) return false;
        }
        const result = await this.channel!.request<{ sessionId: string; configOptions?: ConfigOption[]; modes?: SessionModes }>('session/new', {
          cwd: this.cwd, mcpServers: [],
        });
        if (!current()) return false;
        this.sessionId = result.sessionId;
        this.deps.storage.set(this.storageKey(), result.sessionId);
        this.configOptions = Array.isArray(result.configOptions) ? result.configOptions : [];
        this.modes = modesOf(result.modes);
        if (this.pendingToolMode !== null) await this.saveToolMode(this.pendingToolMode);
        if (!current()) return false;
        try {
          await this.inherit(previous);
        } catch (error) {
          if (!current()) return false;
          this.addRow('assistant', `Inherited settings: ${redactedMessage(error)}`, { error: true });
        }
        if (!current()) return false;
      }
      this.phase = 'ready';
      this.mount = 'MOUNTED';
      set('session-connection');
      void this.refreshSessionState();
      void this.loadHistory();
      return true;
    } catch (error) {
      if (!current()) return false;
      this.phase = 'error';
      this.mount = 'DISCONNECTED';
      this.error = this.failureText(error);
      this.failure = error;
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
      const result = await this.channel!.request<{ configOptions?: ConfigOption[]; modes?: SessionModes }>('session/resume', { sessionId, cwd, mcpServers: [] });
      this.cwd = cwd;
      if (Array.isArray(result?.configOptions)) this.configOptions = result.configOptions;
      if (result?.modes) this.modes = modesOf(result.modes);
      return true;
    } catch (error) {
      if (error instanceof RpcError && (error.code === -32002 || /not found/i.test(error.message))) return this.forget();
      throw error;
    }
  }

  /** Applies the previous session's `model`, then `mode`, where still advertised, different and not chosen here. */
  private async inherit(previous: { model?: unknown; mode?: unknown }) {
    for (const id of ['model', 'mode'] as const) {
      const value = previous[id];
      if (value === undefined || this.pendingOptions.has(id) || (id === 'mode' && this.pendingMode !== null)) continue;
      const option = this.configOptions.find((o) => o.id === id);
      if (option) {
        const usable = option.type === 'boolean' ? typeof value === 'boolean' : option.options?.some((o) => o.value === value);
        if (!usable || option.currentValue === value) continue;
        const result = await this.channel!.request<{ configOptions?: ConfigOption[] }>('session/set_config_option', {
          sessionId: this.sessionId, configId: id, value,
        });
        if (Array.isArray(result?.configOptions)) this.configOptions = result.configOptions;
      } else if (id === 'mode' && typeof value === 'string' && this.modes?.availableModes.some((m) => m.id === value)
        && this.modes.currentModeId !== value) {
        await this.channel!.request('session/set_mode', { sessionId: this.sessionId, modeId: value });
        this.modes = { ...this.modes, currentModeId: value };
      }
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
    const wasMounted = this.mount === 'MOUNTED';
    this.cancelPending();
    this.releaseConnection();
    this.mount = 'DISCONNECTED';
    if (!turn && !this.starting && wasMounted && !(closed.code === 1000 && closed.message === 'released')) {
      // An idle conversation's transport dropped: reconnect by itself (nothing is resent).
      if (this.notice !== 'not-sent') this.notice = 'reconnecting';
      this.phase = 'ready';
      this.scheduleReconnect(0);
    } else if (turn && turn.acked && !turn.cancelled && this.sessionId) {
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
        const chunk = textOf(update.content);
        reply.text = turn?.reply === reply ? turn.text.append(reply.text, chunk) : reply.text + chunk;
        if (turn?.spoken && this.voice.chunk(chunk) && !reply.audioStatus) {
          reply.audioStatus = 'generating';
          this.watchAudio();
        }
        break;
      }
      case 'user_message_chunk': {
        if (turn?.userRow && !turn.userRow.messageId && typeof update.messageId === 'string' && update.messageId) {
          turn.userRow.messageId = update.messageId;
        }
        break;
      }
      case 'agent_thought_chunk': {
        const reply = this.replyRow();
        const chunk = textOf(update.content);
        reply.thoughts = turn?.reply === reply ? turn.thoughts.append(reply.thoughts ?? '', chunk) : (reply.thoughts ?? '') + chunk;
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
          const at = m.toolCalls?.findIndex((t) => t.id === update.toolCallId) ?? -1;
          if (at < 0) continue;
          // A new row (and list) so that the transcript row showing it renders again.
          const row = { ...m.toolCalls![at], ...toolDetail(update) };
          if (typeof update.status === 'string') row.status = update.status;
          if (typeof update.title === 'string') row.title = update.title;
          if (row.status === 'completed' || row.status === 'failed') row.durationMs = Date.now() - row.startedAt;
          m.toolCalls = m.toolCalls!.map((t, i) => (i === at ? row : t));
        }
        if (update.status === 'completed') this.toolArtifact(update.content);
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
      case 'current_mode_update': {
        const mode = String(update.currentModeId ?? update.modeId ?? '');
        if (this.modes) this.modes = { ...this.modes, currentModeId: mode };
        this.addRow('assistant', `Mode → ${mode}`, { note: true });
        break;
      }
      default:
        break;
    }
    // Streamed text is appended in place; only structural changes get a new array.
    if (kind !== 'agent_message_chunk' && kind !== 'agent_thought_chunk') this.messages = [...this.messages];
    this.emit();
  }

  /** A completed tool call whose text ends in `/revisions/1` names an artifact: once it resolves, its card shows and history is reread. */
  private toolArtifact(content: unknown) {
    const items = Array.isArray(content) ? content : [];
    const text = items.map((c) => textOf((c as { content?: unknown })?.content ?? c)).join('\n').trim();
    if (!text.endsWith('/revisions/1') || !this.deps.resolveArtifact) return;
    const ref = artifactReference(text.split(/\s+/).at(-1)!, this.deps.agentsBase ?? null);
    if (!ref) return;
    const sessionId = this.sessionId;
    this.deps.resolveArtifact(ref).then((revision) => {
      if (sessionId !== this.sessionId || this.disposed) return;
      // The resolved revision is also a card of this conversation, like one from an artifact notice.
      const body = revision as Record<string, unknown> | null;
      if (body && typeof body === 'object' && body.sessionId === ref.sessionId && body.artifactId === ref.artifactId) this.onArtifact?.(body);
      void this.loadHistory();
    }, () => {});
  }

  private onPermission(params: Record<string, unknown>): Promise<unknown> {
    if (params.sessionId !== this.sessionId || !this.turn || this.turn.cancelled) {
      return Promise.resolve({ outcome: { outcome: 'cancelled' } });
    }
    return new Promise((resolve) => {
      const approval = makeApproval(params, `approval-${++this.counter}`, (answer) => {
        this.approvals = this.approvals.filter((a) => a !== approval);
        resolve(answer);
        this.emit();
      });
      this.approvals = [...this.approvals, approval];
      this.deps.notify?.('approval', approval.title);
      this.emit();
    });
  }

  private onElicitation(params: Record<string, unknown>): Promise<unknown> | undefined {
    if (!params.sessionId || params.sessionId !== this.sessionId) return undefined;
    const refusal = elicitationRefusal(params);
    if (refusal) return Promise.reject(new Error(refusal));
    return new Promise((resolve) => {
      const form = makeElicitation(params, `elicitation-${++this.counter}`, () => {
        this.elicitations = [...this.elicitations];
        this.emit();
      }, (answer) => {
        this.elicitations = this.elicitations.filter((e) => e !== form);
        resolve(answer);
        this.emit();
      });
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

  /** Sets the session's tool mode; chosen before the session exists, it is applied once the session is created. */
  async setToolMode(mode: string): Promise<void> {
    if (!this.sessionId) {
      this.pendingToolMode = mode;
      this.emit();
      return;
    }
    await this.saveToolMode(mode);
  }

  private async saveToolMode(mode: string): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId || !this.deps.setToolMode) return;
    this.pendingToolMode = null;
    this.savingToolMode = true;
    this.emit();
    try {
      await this.deps.setToolMode(sessionId, mode);
      if (sessionId === this.sessionId) this.toolMode = mode;
    } catch (error) {
      if (sessionId === this.sessionId) this.addRow('assistant', `Tools mode: ${redactedMessage(error)}`, { error: true });
    } finally {
      this.savingToolMode = false;
      this.emit();
    }
  }

  /** Chooses a native mode for the next prompt (applied before it is sent). */
  chooseMode(modeId: string) {
    this.pendingMode = modeId;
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
    if (this.pendingMode !== null) {
      const modeId = this.pendingMode;
      this.pendingMode = null;
      if (!this.modes?.availableModes.some((m) => m.id === modeId)) return NATIVE_MODE_GONE;
      if (this.modes.currentModeId !== modeId) {
        await this.channel!.request('session/set_mode', { sessionId: this.sessionId, modeId });
        this.modes = { ...this.modes, currentModeId: modeId };
      }
    }
    return null;
  }

  /** Sends a prompt; `blocks` are extra prompt blocks (attachments) placed before the text. */
  async send(text: string, blocks: PromptBlock[] = [], files: PickedAttachment[] = [], voice = false): Promise<void> {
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
    const turn: Turn = {
      attempted: false, acked: false, cancelled: false, reply: null, userRow: null, promptText: text, timer: null, spoken: false,
      afterSeq: -Infinity, text: new ChunkedText(), thoughts: new ChunkedText(),
    };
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
      turn.afterSeq = this.history.at(-1)?.seq ?? -Infinity;
      this.turn = turn;
      if (this.deps.readAloudOn !== false) {
        turn.spoken = true;
        this.voice.beginTurn(voice);
      }
      turn.timer = setTimeout(() => {
        if (this.turn === turn && !turn.acked && !turn.cancelled) {
          this.notice = 'no-response';
          this.emit();
        }
      }, NO_RESPONSE_MS);
      const prompt: PromptBlock[] = [...blocks];
      if (files.length) {
        if (!this.deps.writeFiles) throw new Error('Attachments are not available here.');
        const images = await this.acceptsImages(this.sessionId);
        const written = await this.deps.writeFiles(this.agent.id, onRunner, files);
        prompt.push(...attachmentBlocks(written, this.cwd ?? workingDirectory(null, null), images));
      }
      if (text.trim()) prompt.push({ type: 'text', text });
      turn.attempted = true;
      this.emit();
      const result = await this.channel.request<{ stopReason?: string }>('session/prompt', { sessionId: this.sessionId, prompt });
      const completed = result?.stopReason === 'end_turn';
      if (turn.reply) turn.reply.status = completed ? 'completed' : 'interrupted';
      else if (completed) this.replyRow().status = 'completed';
      if (turn.spoken && completed) this.voice.finishTurn();
      if (completed && !turn.cancelled) this.deps.notify?.('replied', turn.reply?.text ?? '');
      else if (turn.spoken) this.stopVoice(turn.reply);
    } catch (error) {
      if (turn.spoken) this.stopVoice(turn.reply);
      if (!(error instanceof ConnectionClosed) && !turn.cancelled) {
        if (turn.reply) turn.reply.status = 'interrupted';
        this.addRow('assistant', redactedMessage(error), { error: true });
      }
    } finally {
      if (turn.reply) {
        turn.reply.text = turn.text.settle(turn.reply.text);
        if (turn.reply.thoughts !== undefined) turn.reply.thoughts = turn.thoughts.settle(turn.reply.thoughts);
      }
      if (this.connected) void this.refreshSessionState();
      if (turn.timer) clearTimeout(turn.timer);
      if (this.turn === turn) this.turn = null;
      if (this.starting === turn) this.starting = null;
      this.busy = false;
      this.messages = [...this.messages];
      this.emit();
    }
  }

  /** Whether the agent takes image blocks: only capabilities observed for this session and agent count. */
  private async acceptsImages(sessionId: string): Promise<boolean> {
    const read = await this.deps.promptCapabilities?.(sessionId, this.agent.id).catch(() => null);
    if (!read || read.status !== 'observed') return false;
    if (read.session_id !== undefined && read.session_id !== sessionId) return false;
    if (read.agent_id !== undefined && read.agent_id !== this.agent.id) return false;
    const prompt = (read.prompt_capabilities ?? read.promptCapabilities) as { image?: unknown } | null | undefined;
    return prompt?.image === true;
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

  private scheduleReconnect(tries: number) {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    const attempt = this.attempt;
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = null;
      if (attempt !== this.attempt) return;
      const ok = await this.connect();
      if (this.disposed) return;
      if (ok) {
        // Connected again: session state and history are read afresh (connect reloads history).
        if (this.notice === 'reconnecting') this.notice = null;
        this.emit();
        return;
      }
      if (tries + 1 < RECONNECT_DELAYS_MS.length) {
        if (this.notice !== 'not-sent') this.notice = 'reconnecting';
        this.scheduleReconnect(tries + 1);
      } else if (this.notice === 'reconnecting') {
        this.notice = null;
      }
      this.emit();
    }, RECONNECT_DELAYS_MS[tries]);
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
    if (background && turnDoneInHistory(this.history, background.promptText)) {
      backgroundTurns.delete(key);
      if (this.notice === 'connection-lost' || this.notice === 'background') this.notice = null;
    }
  }

  // Session state, receipts and reactions -------------------------------------------------------

  /** Reads the session's state (receipts, native settings) and marks user messages with their receipts. */
  async refreshSessionState(): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId) return;
    const record = await this.deps.session(sessionId).catch(() => null);
    if (sessionId !== this.sessionId || this.disposed || !record) return;
    if (typeof record.mode === 'string' && !this.savingToolMode) this.toolMode = record.mode;
    const receipts = receiptsOf(record);
    if (receipts && (!this.receipts || receipts.headSeq >= this.receipts.headSeq)) this.receipts = receipts;
    this.applyReceipts();
    this.emit();
  }

  /** A reactions reset (the events socket came back): history is reread. */
  async resetReactions(): Promise<void> {
    if (!this.sessionId) return;
    const sessionId = this.sessionId;
    try {
      const page = await this.deps.messages(sessionId, { limit: HISTORY_PAGE });
      if (sessionId !== this.sessionId) return;
      const fresh = new Map(page.items.map((r) => [r.seq, r]));
      // Reset: the reactions of every row read now replace the ones held.
      this.history = this.history.map((r) => (fresh.has(r.seq) ? { ...r, meta: fresh.get(r.seq)!.meta } : r));
      this.merge(page.items);
    } catch {
      if (sessionId !== this.sessionId) return;
      this.historyNotice = { kind: 'error', text: REACTIONS_UNAVAILABLE };
    }
    this.emit();
  }

  /** Brings a search hit into the retained transcript; the message id, or null with the notice shown.
   * A change of session ends it without a result and without a notice. */
  async navigateHistory(seq: number): Promise<string | null> {
    this.navigationError = null;
    const sessionId = this.sessionId;
    const fail = (text: string) => {
      this.navigationError = text;
      this.historyNotice = { kind: 'error', text };
      this.emit();
      return null;
    };
    await this.historyLoad;
    if (sessionId && this.sessionId === sessionId && this.history.length === 0) await this.loadHistory();
    const cursors = new Set<string>();
    for (;;) {
      if (this.disposed || this.sessionId !== sessionId) return null;
      if (this.history.some((r) => r.seq === seq)) {
        // The message that holds the row: a reply's chunks sit under its first row's seq.
        const holder = this.messages.filter((m) => m.seq !== undefined && m.seq <= seq).at(-1);
        if (holder) return holder.id;
      }
      const first = this.history[0]?.seq;
      if ((first !== undefined && first <= seq) || !this.olderCursor || !this.hasMoreHistory) return fail(SEARCH_HIT_UNAVAILABLE);
      const before = this.olderCursor;
      if (cursors.has(before)) return fail(PAGINATION_STUCK);
      cursors.add(before);
      await this.loadOlderHistory();
      if (this.disposed || this.sessionId !== sessionId) return null;
      if (this.olderCursor === before) {
        // The page failed or handed back its own cursor: its notice says which.
        return fail(this.historyNotice?.kind === 'error' ? this.historyNotice.text : PAGINATION_STUCK);
      }
    }
  }

  // Read-aloud -------------------------------------------------------------------------------------

}

// The live log stream and the interactive shell of an agent, without any view: sockets, the
// 150 ms line batches, close handling and the shell's reconnect schedule.
import type { BackendClient } from '../api/client';
import { logsWsRoot } from '../api/endpoints';
import { messageOf } from '../api/errors';
import { SHELL_SUPERSEDED, logsSocketUrl, shellSocketUrl } from '../rules/views';
import {
  LOG_FLUSH_MS, LogLines, parseLogMessage, resizeSequence, shellCloseEnds, shellCloseText, shellReconnectDelay,
  type LogPhase,
} from './rules';

export type SocketFactory = (url: string) => WebSocket;
const defaultSocket: SocketFactory = (url) => new WebSocket(url);

/** Answers of the logs and shell token calls. */
export function logsToken(client: BackendClient, agentId: string, signal?: AbortSignal) {
  return client.agents.request<Record<string, unknown>>({
    method: 'POST', path: `/deployments/${encodeURIComponent(agentId)}/logs/token`, signal, attempts: 1,
  });
}
export function shellToken(client: BackendClient, agentId: string, shell = '/bin/bash', signal?: AbortSignal) {
  return client.agents.request<Record<string, unknown>>({
    method: 'POST', path: `/deployments/${encodeURIComponent(agentId)}/shell/token`, json: { shell }, signal, attempts: 1,
  });
}

export interface LogState {
  phase: LogPhase;
  error: string | null;
  lines: string[];
}

/** One log stream: `start` connects; lines arrive in batches at most every 150 ms. */
export class LogStream {
  readonly lines = new LogLines();
  phase: LogPhase = 'idle';
  error: string | null = null;
  private socket: WebSocket | null = null;
  private pending: string[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(
    private readonly url: (signal: AbortSignal) => Promise<string>,
    private readonly onChange: () => void,
    private readonly open: SocketFactory = defaultSocket,
  ) {}

  static forAgent(client: BackendClient, agentId: string, onChange: () => void, open?: SocketFactory): LogStream {
    return new LogStream(async (signal) => logsSocketUrl(await logsToken(client, agentId, signal), logsWsRoot(client.agents.base), agentId), onChange, open);
  }

  start(): void {
    this.stop();
    const generation = ++this.generation;
    const abort = new AbortController();
    this.abort = abort;
    this.set('connecting', null);
    this.url(abort.signal).then((url) => {
      if (generation !== this.generation) return;
      const ws = this.open(url);
      this.socket = ws;
      ws.onopen = () => generation === this.generation && this.set('connected', null);
      ws.onmessage = (event) => {
        if (generation !== this.generation || typeof event.data !== 'string') return;
        const message = parseLogMessage(event.data);
        if (!message) return;
        if ('error' in message) {
          this.flush();
          this.set('error', message.error);
          ws.close();
          return;
        }
        this.pending.push(message.line);
        this.timer ??= setTimeout(() => this.flush(), LOG_FLUSH_MS);
      };
      ws.onerror = () => generation === this.generation && this.phase !== 'error' && this.set('error', 'Log stream failed');
      ws.onclose = () => {
        if (generation !== this.generation) return;
        this.flush();
        if (this.phase !== 'error') this.set('closed', null);
      };
    }, (error) => {
      if (generation === this.generation && !abort.signal.aborted) this.set('error', messageOf(error) || 'Log stream failed');
    });
  }

  private abort: AbortController | null = null;

  /** Closes the socket; the lines stay. */
  stop(): void {
    this.generation++;
    this.abort?.abort();
    this.abort = null;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = [];
    const ws = this.socket;
    this.socket = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      ws.close();
    }
    if (this.phase !== 'idle') this.phase = 'idle';
  }

  clear(): void {
    this.lines.clear();
    this.onChange();
  }

  private flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.pending.length) return;
    const batch = this.pending;
    this.pending = [];
    this.lines.append(batch);
    this.onChange();
  }

  private set(phase: LogPhase, error: string | null): void {
    this.phase = phase;
    this.error = error;
    this.onChange();
  }
}

// ---- Shell ----

/** The newest shell socket of each agent; a newer one closes the older. */
const shellSockets = new Map<string, WebSocket>();
export function registerShellSocket(agentId: string, ws: WebSocket): void {
  const older = shellSockets.get(agentId);
  if (older && older !== ws) older.close(SHELL_SUPERSEDED.code, SHELL_SUPERSEDED.reason);
  shellSockets.set(agentId, ws);
}
function releaseShellSocket(agentId: string, ws: WebSocket): void {
  if (shellSockets.get(agentId) === ws) shellSockets.delete(agentId);
}

export type ShellStatus = 'connecting' | 'connected' | 'ended' | 'waiting';

export interface ShellEvents {
  data(text: string): void;
  status(status: ShellStatus, notice: string | null): void;
}

type Timers = { set: (fn: () => void, ms: number) => unknown; clear: (handle: unknown) => void };
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

/**
 * An interactive shell: fetches a fresh URL for each connection, sends the window size on open
 * and on every size change, and reconnects after 1, 2, 4 … 10 s unless the close ends the session.
 */
export class ShellSession {
  status: ShellStatus = 'connecting';
  notice: string | null = null;
  private socket: WebSocket | null = null;
  private attempts = 0;
  private timer: unknown = null;
  private generation = 0;
  private size: { rows: number; cols: number } | null = null;
  private sentSize = '';
  private readonly decoder = new TextDecoder();
  private abort: AbortController | null = null;

  constructor(
    private readonly agentId: string,
    private readonly url: (signal: AbortSignal) => Promise<string>,
    private readonly events: ShellEvents,
    private readonly open: SocketFactory = defaultSocket,
    private readonly timers: Timers = realTimers,
  ) {}

  static forAgent(client: BackendClient, agentId: string, events: ShellEvents, open?: SocketFactory): ShellSession {
    return new ShellSession(agentId, async (signal) => shellSocketUrl(await shellToken(client, agentId, '/bin/bash', signal)), events, open);
  }

  /** Connects now, dropping any wait ("Reconnect" too). */
  connect(): void {
    this.teardown();
    const generation = ++this.generation;
    const abort = new AbortController();
    this.abort = abort;
    this.setStatus('connecting', this.notice);
    this.url(abort.signal).then((url) => {
      if (generation !== this.generation) return;
      const ws = this.open(url);
      ws.binaryType = 'arraybuffer';
      this.socket = ws;
      registerShellSocket(this.agentId, ws);
      ws.onopen = () => {
        if (generation !== this.generation) return;
        this.attempts = 0;
        this.sentSize = '';
        this.setStatus('connected', null);
        this.sendSize();
      };
      ws.onmessage = (event) => {
        if (generation !== this.generation) return;
        const data = event.data;
        this.events.data(typeof data === 'string' ? data : this.decoder.decode(new Uint8Array(data as ArrayBuffer), { stream: true }));
      };
      ws.onclose = (event) => {
        releaseShellSocket(this.agentId, ws);
        if (generation !== this.generation) return;
        this.socket = null;
        this.closed(event.code, event.reason);
      };
    }, (error) => {
      if (generation !== this.generation || abort.signal.aborted) return;
      this.notice = messageOf(error);
      this.schedule();
    });
  }

  /** Keystrokes and pasted text. */
  send(text: string): void {
    if (this.socket?.readyState === 1) this.socket.send(text);
  }

  /** The terminal's size after a fit; sent when it changed. */
  resize(rows: number, cols: number): void {
    if (rows <= 0 || cols <= 0) return;
    this.size = { rows, cols };
    this.sendSize();
  }

  close(): void {
    this.teardown();
    this.generation++;
  }

  private sendSize(): void {
    if (!this.size || this.socket?.readyState !== 1) return;
    const seq = resizeSequence(this.size.rows, this.size.cols);
    if (seq === this.sentSize) return;
    this.sentSize = seq;
    this.socket.send(seq);
  }

  private closed(code: number, reason: string): void {
    this.notice = shellCloseText(code, reason);
    if (shellCloseEnds(code)) return this.setStatus('ended', this.notice);
    this.schedule();
  }

  private schedule(): void {
    const delay = shellReconnectDelay(this.attempts++);
    this.setStatus('waiting', this.notice);
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.reconnect();
    }, delay);
  }

  private reconnect(): void {
    // Keeps the attempt count: only a successful open resets it.
    const attempts = this.attempts;
    this.connect();
    this.attempts = attempts;
  }

  private teardown(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.abort?.abort();
    this.abort = null;
    const ws = this.socket;
    this.socket = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onclose = null;
      releaseShellSocket(this.agentId, ws);
      ws.close(1000);
    }
  }

  private setStatus(status: ShellStatus, notice: string | null): void {
    this.status = status;
    this.notice = notice;
    this.events.status(status, notice);
  }
}

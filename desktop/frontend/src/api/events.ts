// The live agent-update subscription: a token, a socket whose first frame must be `ready`, frames
// handled in order, and reconnection with back-off until cancelled or refused.
import { APIError } from './errors';
import { sleep } from './http';

export type WebSocketCtor = new (url: string) => WebSocket;

export interface AgentEventFrame {
  type: string;
  agent_id?: string;
  runner_id?: string;
  session_id?: string;
  message_id?: string;
  state?: string;
  [key: string]: unknown;
}

export interface EventCallbacks {
  /** The socket is live; `returned` when an earlier socket (or attempt) of this loop ended first. */
  ready(returned: boolean): void;
  frame(frame: AgentEventFrame): void;
  failure(error: unknown): void;
}

export const READY_TIMEOUT_MS = 10_000;
export const RECONNECT_MIN_MS = 250;
export const RECONNECT_MAX_MS = 5_000;
export const STABLE_MS = 10_000;

const nonEmpty = (v: unknown) => typeof v === 'string' && v.length > 0;

function validReactionMeta(meta: unknown): boolean {
  return meta === undefined || meta === null || (typeof meta === 'object' && !Array.isArray(meta));
}

/** A frame to deliver, null to skip silently, or 'invalid' to close the socket. */
export function readFrame(data: unknown): AgentEventFrame | null | 'invalid' {
  if (typeof data !== 'string') return 'invalid';
  let f: AgentEventFrame;
  try {
    f = JSON.parse(data);
  } catch {
    return 'invalid';
  }
  if (!f || typeof f !== 'object') return 'invalid';
  switch (f.type) {
    case 'deployment.transition':
    case 'deployment.import_status':
      return nonEmpty(f.agent_id) ? f : null;
    case 'runner.presence':
      return nonEmpty(f.runner_id) ? f : null;
    case 'roomReaction':
      if (!nonEmpty(f.session_id) || !nonEmpty(f.message_id)) return null;
      return validReactionMeta(f.meta) ? f : 'invalid';
    case 'addReaction':
    case 'removeReaction':
      if (!nonEmpty(f.agent_id) || !nonEmpty(f.session_id) || !nonEmpty(f.message_id)) return null;
      if (!(typeof f.seq === 'number' && Number.isInteger(f.seq) && f.seq > 0)) return null;
      return validReactionMeta(f.meta) ? f : 'invalid';
    default:
      return null;
  }
}

/** Runs the loop until `signal` aborts; ends early on a 401/403 token request or a bad token answer. */
export async function subscribeAgentEvents(
  requestToken: (signal: AbortSignal) => Promise<{ ws_url: string; token: string }>,
  callbacks: EventCallbacks,
  signal: AbortSignal,
  Socket: WebSocketCtor = WebSocket,
): Promise<void> {
  let delay = RECONNECT_MIN_MS;
  let before = false;
  while (!signal.aborted) {
    let readyAt: number | null = null;
    const returned = before;
    before = true;
    try {
      const answer = await requestToken(signal);
      if (!answer || typeof answer.ws_url !== 'string' || typeof answer.token !== 'string') return;
      const url = new URL(answer.ws_url);
      url.searchParams.set('token', answer.token);
      readyAt = await runSocket(new Socket(url.href), { ...callbacks, ready: () => callbacks.ready(returned) }, signal);
    } catch (error) {
      if (signal.aborted) return;
      if (error instanceof APIError && (error.statusCode === 401 || error.statusCode === 403)) {
        callbacks.failure(error);
        return;
      }
      callbacks.failure(error);
    }
    if (signal.aborted) return;
    if (readyAt !== null && Date.now() - readyAt >= STABLE_MS) delay = RECONNECT_MIN_MS;
    try {
      await sleep(delay, signal);
    } catch {
      return;
    }
    delay = Math.min(RECONNECT_MAX_MS, delay * 2);
  }
}

/** One socket's life; resolves with the time it became ready (or null) once it closed. */
function runSocket(ws: WebSocket, callbacks: EventCallbacks, signal: AbortSignal): Promise<number | null> {
  return new Promise((resolve, reject) => {
    let readyAt: number | null = null;
    let settled = false;
    const finish = (error?: unknown) => {
      if (settled) return;
      settled = true;
      clearTimeout(readyTimer);
      signal.removeEventListener('abort', onAbort);
      if (error) reject(error);
      else resolve(readyAt);
    };
    const close = (code: number, reason: string) => {
      try {
        ws.close(code, reason);
      } catch {
        // already closing
      }
      finish(new Error(reason));
    };
    const readyTimer = setTimeout(() => close(4002, 'Deployment event ready timed out'), READY_TIMEOUT_MS);
    const onAbort = () => {
      try {
        ws.close(1000, 'Subscription cancelled');
      } catch {
        // already closing
      }
      finish();
    };
    signal.addEventListener('abort', onAbort, { once: true });
    ws.onmessage = (message: MessageEvent) => {
      if (settled) return;
      if (readyAt === null) {
        let first: { type?: unknown } | null = null;
        try {
          first = typeof message.data === 'string' ? JSON.parse(message.data) : null;
        } catch {
          first = null;
        }
        if (!first || first.type !== 'ready') return close(4002, 'Deployment event socket did not send ready');
        readyAt = Date.now();
        clearTimeout(readyTimer);
        callbacks.ready(false);
        return;
      }
      const frame = readFrame(message.data);
      if (frame === 'invalid') return close(4002, 'Invalid deployment event');
      if (frame) callbacks.frame(frame);
    };
    ws.onerror = () => finish(new Error('Live agent updates socket failed'));
    ws.onclose = (event: CloseEvent) => finish(readyAt === null ? new Error(`Live agent updates closed (${event.code})`) : undefined);
  });
}

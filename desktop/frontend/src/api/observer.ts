// Session observation: a socket on the agents WebSocket base in `observe` mode, one subscription.
import type { WebSocketCtor } from './events';

export const SUBSCRIBE_LIMIT_MS = 10_000;

export interface ObservedMessage {
  session_id: string;
  seq: number;
  role: 'user' | 'assistant' | 'tool';
  acp: Record<string, unknown>;
}

export interface ObserveOptions {
  wsBase: string;
  token: string;
  sessionId: string;
  roomActivity?: boolean;
  onMessage(message: ObservedMessage): void;
  onActivity?(actors: Array<{ kind: string; id: string; expiresInMs: number }>): void;
}

export interface Observer {
  subscribed: Promise<void>;
  closed: Promise<void>;
  typing(active: boolean): void;
  close(): void;
}

function statusOf(error: unknown): number | null {
  const m = /Unexpected server response: (\d+)/.exec(String((error as { message?: unknown })?.message ?? ''));
  return m ? Number(m[1]) : null;
}

export function observeSession(options: ObserveOptions, Socket: WebSocketCtor = WebSocket): Observer {
  const url = new URL(options.wsBase);
  url.searchParams.set('mode', 'observe');
  url.searchParams.set('token', options.token);
  const ws = new Socket(url.href);
  let counter = 0;
  let subscribeId = '';
  let resolveSub!: () => void;
  let rejectSub!: (e: Error) => void;
  const subscribed = new Promise<void>((res, rej) => {
    resolveSub = res;
    rejectSub = rej;
  });
  subscribed.catch(() => {});
  let done!: () => void;
  const closed = new Promise<void>((res) => (done = res));
  let isSubscribed = false;
  const limit = setTimeout(() => {
    rejectSub(new Error('Session subscription acknowledgement timed out'));
    ws.close();
  }, SUBSCRIBE_LIMIT_MS);
  const fail = (error: Error) => {
    clearTimeout(limit);
    rejectSub(error);
    try {
      ws.close();
    } catch {
      // closing already
    }
  };
  let ready = false;
  ws.onerror = (e: Event) => {
    const status = statusOf(e) ?? statusOf((e as { error?: unknown }).error);
    fail(status === 401 || status === 403 ? new Error(`Session observer authorization failed (${status})`) : new Error('Session observer socket failed'));
  };
  ws.onclose = () => {
    clearTimeout(limit);
    rejectSub(new Error('Session observer closed'));
    done();
  };
  ws.onmessage = (m: MessageEvent) => {
    let frame: Record<string, unknown>;
    try {
      frame = JSON.parse(String(m.data));
    } catch {
      return fail(new Error('Invalid session observer frame'));
    }
    if (!ready) {
      if (frame.type !== 'ready') return fail(new Error('Session observer did not send ready'));
      ready = true;
      subscribeId = String(++counter);
      ws.send(JSON.stringify({ type: 'sessionSubscribe', requestId: subscribeId, sessionId: options.sessionId, ...(options.roomActivity ? { roomActivity: true } : {}) }));
      return;
    }
    if (frame.type === 'sessionSubscribed' && frame.requestId === subscribeId && frame.sessionId === options.sessionId) {
      clearTimeout(limit);
      isSubscribed = true;
      return resolveSub();
    }
    if (frame.type === 'sessionSubscriptionError') return fail(new Error(String(frame.message ?? 'Session subscription failed')));
    if (frame.type === 'roomActivity' && frame.sessionId === options.sessionId && Array.isArray(frame.actors)) {
      return options.onActivity?.(frame.actors as never);
    }
    const msg = frame.message as Record<string, unknown> | undefined;
    if (isSubscribed && msg && msg.session_id === options.sessionId && Number.isInteger(msg.seq) && (msg.seq as number) > 0
      && ['user', 'assistant', 'tool'].includes(String(msg.role)) && msg.acp && typeof msg.acp === 'object') {
      return options.onMessage(msg as unknown as ObservedMessage);
    }
    fail(new Error('Invalid session observer frame'));
  };
  return {
    subscribed,
    closed,
    typing(active: boolean) {
      if (isSubscribed && options.roomActivity) {
        ws.send(JSON.stringify({ type: 'roomTyping', sessionId: options.sessionId, requestId: String(++counter), active }));
      }
    },
    close() {
      if (isSubscribed && ws.readyState === 1) {
        ws.send(JSON.stringify({ type: 'sessionUnsubscribe', requestId: String(++counter), sessionId: options.sessionId }));
      }
      ws.close();
    },
  };
}

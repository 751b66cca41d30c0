// A room conversation's live side: the session observer with room activity feeding the history
// store (messages, active actors, typing signals, a catch-up on every subscription), reconnecting
// after failures from 250 ms, doubling to 5 s.
import type { BackendClient } from '../api/client';
import { agentsBase, agentsWsBase } from '../api/endpoints';
import { observeSession, type Observer } from '../api/observer';
import type { WebSocketCtor } from '../api/events';
import type { RoomHistoryStore } from './history';

export const OBSERVE_RETRY_MIN_MS = 250;
export const OBSERVE_RETRY_MAX_MS = 5_000;

/** Observes `sessionId` into `store` until the returned function is called. */
export function observeRoom(client: BackendClient, sessionId: string, store: RoomHistoryStore, Socket?: WebSocketCtor): () => void {
  let stopped = false;
  let current: Observer | null = null;
  let delay = OBSERVE_RETRY_MIN_MS;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const wsBase = agentsWsBase(agentsBase(client.credentials.api_base));
  store.setTypingSink((active) => current?.typing(active));
  const open = () => {
    if (stopped) return;
    const observer = observeSession({
      wsBase, token: client.credentials.token, sessionId, roomActivity: true,
      onMessage: (m) => store.live(m),
      onActivity: (actors) => store.activity(actors),
    }, Socket);
    current = observer;
    observer.subscribed.then(() => {
      if (stopped || current !== observer) return;
      delay = OBSERVE_RETRY_MIN_MS;
      store.setObservationError(null);
      // The observer's ready signal: whatever arrived while it was away comes in a catch-up.
      void store.refresh();
    }, (error: Error) => {
      if (!stopped && current === observer) store.setObservationError(error.message);
    });
    void observer.closed.then(() => {
      if (stopped || current !== observer) return;
      current = null;
      timer = setTimeout(open, delay);
      delay = Math.min(delay * 2, OBSERVE_RETRY_MAX_MS);
    });
  };
  open();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    store.setTypingSink(null);
    current?.close();
    current = null;
  };
}

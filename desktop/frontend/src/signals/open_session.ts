// Opening a session from the inspector or the navigation drawer: the conversation view follows the
// agent's stored session id, so opening one writes it (a new one forgets it) and asks the workspace
// to show the agent. A room session opens its room instead and leaves the stored id alone.
import { writeStorage } from '../api/credentials';

export const NEW_SESSION_EVENT = 'desktop-ng-new-session';
export const OPEN_SESSION_EVENT = 'desktop-ng-open-session';

export function newSession(agentId: string): void {
  window.dispatchEvent(new CustomEvent(NEW_SESSION_EVENT, { detail: { agentId } }));
}

/** Opens a session record as listed (its `room_id` marks a room session). */
export function openSession(agentId: string, sessionId: string, roomId?: unknown): void {
  const room = typeof roomId === 'string' && roomId ? roomId : null;
  window.dispatchEvent(new CustomEvent(OPEN_SESSION_EVENT, { detail: { agentId, sessionId, roomId: room } }));
}

/**
 * Follows both requests: stores the session to show (none for a new one), then `show(agentId)`;
 * a room session goes to `showRoom(sessionId)` instead.
 */
export function followSessionRequests(show: (agentId: string) => void, showRoom?: (sessionId: string) => void): () => void {
  const on = (ev: Event) => {
    const detail = (ev as CustomEvent<{ agentId?: unknown; sessionId?: unknown; roomId?: unknown }>).detail;
    if (typeof detail?.agentId !== 'string' || !detail.agentId) return;
    const sessionId = ev.type === OPEN_SESSION_EVENT && typeof detail.sessionId === 'string' && detail.sessionId ? detail.sessionId : null;
    if (ev.type === OPEN_SESSION_EVENT && !sessionId) return;
    if (sessionId && typeof detail.roomId === 'string' && detail.roomId && showRoom) return showRoom(sessionId);
    writeStorage(`acp-session:${detail.agentId}`, sessionId);
    show(detail.agentId);
  };
  window.addEventListener(NEW_SESSION_EVENT, on);
  window.addEventListener(OPEN_SESSION_EVENT, on);
  return () => {
    window.removeEventListener(NEW_SESSION_EVENT, on);
    window.removeEventListener(OPEN_SESSION_EVENT, on);
  };
}

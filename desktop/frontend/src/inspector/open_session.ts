// Opening a session from the inspector: the conversation view follows the agent's stored session
// id, so opening one writes it (a new one forgets it) and asks the workspace to show the agent.
import { writeStorage } from '../api/credentials';

export const NEW_SESSION_EVENT = 'desktop-ng-new-session';
export const OPEN_SESSION_EVENT = 'desktop-ng-open-session';

export function newSession(agentId: string): void {
  window.dispatchEvent(new CustomEvent(NEW_SESSION_EVENT, { detail: { agentId } }));
}

export function openSession(agentId: string, sessionId: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_SESSION_EVENT, { detail: { agentId, sessionId } }));
}

/** Follows both requests: stores the session to show (none for a new one), then `show(agentId)`. */
export function followSessionRequests(show: (agentId: string) => void): () => void {
  const on = (ev: Event) => {
    const detail = (ev as CustomEvent<{ agentId?: unknown; sessionId?: unknown }>).detail;
    if (typeof detail?.agentId !== 'string' || !detail.agentId) return;
    const sessionId = ev.type === OPEN_SESSION_EVENT && typeof detail.sessionId === 'string' && detail.sessionId ? detail.sessionId : null;
    if (ev.type === OPEN_SESSION_EVENT && !sessionId) return;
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

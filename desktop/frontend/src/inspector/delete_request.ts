// A request from elsewhere in the shell to delete an agent: it waits until the inspector shows that
// agent, which then opens its lifecycle screen with the delete confirmation armed.
export const DELETE_REQUEST_EVENT = 'desktop-ng-delete-request';

let pending: string | null = null;
const followers = new Set<() => void>();

function onRequest(ev: Event): void {
  const agentId = (ev as CustomEvent<{ agentId?: unknown } | null>).detail?.agentId;
  if (typeof agentId !== 'string' || !agentId) return;
  pending = agentId;
  for (const follow of [...followers]) follow();
}

/** Starts recording requests; the app calls it once at load, before any inspector shows. */
export function listenForDeleteRequests(target: EventTarget): () => void {
  target.addEventListener(DELETE_REQUEST_EVENT, onRequest);
  return () => target.removeEventListener(DELETE_REQUEST_EVENT, onRequest);
}
if (typeof window !== 'undefined') listenForDeleteRequests(window);

export function requestAgentDelete(agentId: string): void {
  window.dispatchEvent(new CustomEvent(DELETE_REQUEST_EVENT, { detail: { agentId } }));
}

/** Whether a request for this agent is pending; taking it clears it. */
export function takeDeleteRequest(agentId: string): boolean {
  if (pending !== agentId) return false;
  pending = null;
  return true;
}

/** Calls `follow` on every new request (of any agent). */
export function followDeleteRequests(follow: () => void): () => void {
  followers.add(follow);
  return () => followers.delete(follow);
}

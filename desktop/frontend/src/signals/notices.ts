// Window events the shell sends as change notices between views (and, through storage, windows).
export const RUNNERS_SYNC_EVENT = 'desktop-ng-runners-sync';
export const ACP_SESSIONS_CHANGED_EVENT = 'desktop-ng-acp-sessions-changed';

/** The runner list reads again (the live events socket came back, so presence may have been missed). */
export function announceRunnersSync(): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(RUNNERS_SYNC_EVENT));
}

/** An agent's sessions changed (a conversation got its session, a session was renamed). */
export function announceSessionsChanged(agentId: string | null): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(ACP_SESSIONS_CHANGED_EVENT, { detail: { agentId } }));
}

// The agent home's earlier sessions ("{n} previous sessions", newest first, 3 until "View all")
// and its "Apps" request, which the workspace answers by opening the inspector.
export const OPEN_INSPECTOR_EVENT = 'quellan-open-inspector';
export const SHORT_SESSIONS = 3;

export interface PreviousSession { id: string; title: string; at: number }

const time = (s: Record<string, unknown>) => Date.parse(String(s.updated_at ?? s.created_at ?? '')) || 0;

/** The agent's sessions other than the one open now, newest first; a session without a title reads "New session". */
export function previousSessions(catalogue: unknown[], current: string | null): PreviousSession[] {
  const out: PreviousSession[] = [];
  for (const raw of catalogue) {
    const s = (raw ?? {}) as Record<string, unknown>;
    if (typeof s.id !== 'string' || !s.id || s.id === current || out.some((o) => o.id === s.id)) continue;
    out.push({ id: s.id, title: typeof s.title === 'string' && s.title.trim() ? s.title : 'New session', at: time(s) });
  }
  return out.sort((a, b) => b.at - a.at);
}

/** The toggle's text: the count (singular for one) while closed, "Hide sessions" while open. */
export const sessionsToggle = (n: number, open: boolean) => (open ? 'Hide sessions' : `${n} previous session${n === 1 ? '' : 's'}`);

/** The sessions shown: the first 3 unless all were asked for. */
export const shownSessions = <T,>(list: T[], all: boolean) => (all ? list : list.slice(0, SHORT_SESSIONS));

export function openInspector(agentId: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_INSPECTOR_EVENT, { detail: { agentId } }));
}

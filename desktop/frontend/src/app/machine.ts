// The app-session machine as a pure function: (model, event, now) → (model, effects). The effect
// runner (session.ts) performs the effects and feeds results back as events.
import type { AgentSummary } from '../api/agents';
import { sortRoster } from '../api/agents';
import type { Issue } from '../api/classify';
import type { Credentials } from '../api/credentials';

export interface SessionInfo {
  credentials: Credentials;
  endpoints: { httpBase: string; apiBase: string };
  client: unknown;
  epoch: number;
}

export type AppState =
  | { name: 'booting' }
  | { name: 'resolving-credentials'; attempt: number; since: number }
  | { name: 'authenticated'; session: SessionInfo }
  | { name: 'roster-loaded'; session: SessionInfo; roster: AgentSummary[]; at: number }
  | {
      name: 'degraded'; session: SessionInfo | null; roster: AgentSummary[]; issue: Issue; cause: 'request' | 'socket';
      failures: number; retryDelay: number; retryAt: number;
    }
  | { name: 'expired'; issue: Issue }
  | { name: 'unauthenticated'; reason: 'no-credential' | 'signed-out'; detail: string | null }
  | { name: 'signing-out'; previous: AppState };

export type Phase = 'credentials' | 'roster' | 'sign-out';

export type AppEvent =
  | { type: 'BOOT' }
  | { type: 'KEY_SAVED' }
  | { type: 'RESOLVED'; attempt: number; session: Omit<SessionInfo, 'epoch'> }
  | { type: 'ABSENT'; attempt: number; detail: string | null }
  | { type: 'REJECTED'; attempt: number; issue: Issue }
  | { type: 'UNREACHABLE'; attempt: number; issue: Issue }
  | { type: 'ROSTER_OK'; epoch: number; attempt: number; roster: AgentSummary[] }
  | { type: 'ROSTER_FAIL'; epoch: number; issue: Issue }
  | { type: 'SOCKET_DOWN'; epoch: number; issue: Issue }
  | { type: 'SOCKET_UP'; epoch: number }
  | { type: 'UNAUTHORIZED'; epoch: number; issue?: Issue }
  | { type: 'AGENT_OBSERVED'; epoch: number; agent: AgentSummary }
  | { type: 'AGENT_REMOVED'; epoch: number; agentId: string }
  | { type: 'REFRESH' }
  | { type: 'FOREGROUND' }
  | { type: 'RETRY' }
  | { type: 'RETRY_TICK' }
  | { type: 'DEADLINE'; attempt: number; phase: Phase }
  | { type: 'SIGN_OUT' }
  | { type: 'TORN_DOWN'; attempt: number }
  // The desktop refused the sign-out (the local runner did not confirm its shutdown).
  | { type: 'SIGN_OUT_REFUSED'; attempt: number; issue: Issue };

export type TimerKey = 'deadline' | 'retry' | 'manual-retry';

export type Effect =
  | { type: 'resolve'; attempt: number }
  | { type: 'load-roster'; attempt: number; session: SessionInfo }
  | { type: 'logout'; attempt: number }
  | { type: 'schedule'; key: TimerKey; delayMs: number; event: AppEvent }
  | { type: 'cancel'; key: TimerKey }
  | { type: 'report'; issue: Issue }
  | { type: 'clear-issues'; ids: string[] };

export interface Model {
  state: AppState;
  attempt: number;
  epoch: number;
  failures: number;
  lastManualRetry: number | null;
}

export const DEADLINES: Record<Phase, number> = { credentials: 20_000, roster: 20_000, 'sign-out': 10_000 };
export const BACKOFF = { baseMs: 1_000, factor: 2, maxMs: 30_000 };

export function initialModel(): Model {
  return { state: { name: 'booting' }, attempt: 0, epoch: 0, failures: 0, lastManualRetry: null };
}

export function sessionOf(state: AppState): SessionInfo | null {
  if (state.name === 'authenticated' || state.name === 'roster-loaded') return state.session;
  if (state.name === 'degraded') return state.session;
  return null;
}

export function rosterOf(state: AppState): AgentSummary[] {
  if (state.name === 'roster-loaded' || state.name === 'degraded') return state.roster;
  return [];
}

function timeoutIssue(phase: Phase, now: number, host: string | null): Issue {
  const n = DEADLINES[phase] / 1000;
  const texts: Record<Phase, [string, string]> = {
    credentials: [
      `The sign-in check didn't answer within ${n}s.`,
      "The credential lookup is local, so this usually means the app's IPC bridge or the SDK client is wedged rather than that anything is wrong with your key.",
    ],
    roster: [`Loading agents didn't answer within ${n}s.`, 'The last known list is still shown. This retries on its own.'],
    'sign-out': [
      `Signing out didn't answer within ${n}s, so this app signed out locally anyway.`,
      'The key may still be active on the server. Rotate it there if that matters.',
    ],
  };
  return {
    id: `timeout:${phase}`, kind: phase === 'roster' && host ? 'server' : 'unknown', title: 'The app gave up waiting',
    detail: texts[phase][0], hint: texts[phase][1], action: { label: 'Retry', kind: 'retry' }, host, agentId: null, at: now,
  };
}

function hostOfSession(session: SessionInfo | null): string | null {
  if (!session) return null;
  try {
    return new URL(session.endpoints.httpBase).host;
  } catch {
    return null;
  }
}

function sameRoster(a: AgentSummary[], b: AgentSummary[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  if (a.every((x, i) => x === b[i])) return true;
  return JSON.stringify(a) === JSON.stringify(b);
}

type Result = { model: Model; effects: Effect[] };

function resolveCredentials(m: Model, now: number, effects: Effect[] = []): Result {
  const attempt = m.attempt + 1;
  return {
    model: { ...m, attempt, state: { name: 'resolving-credentials', attempt, since: now } },
    effects: [...effects, { type: 'cancel', key: 'retry' }, { type: 'resolve', attempt },
      { type: 'schedule', key: 'deadline', delayMs: DEADLINES.credentials, event: { type: 'DEADLINE', attempt, phase: 'credentials' } }],
  };
}

function loadRoster(m: Model, session: SessionInfo, effects: Effect[] = []): Result {
  const attempt = m.attempt + 1;
  return {
    model: { ...m, attempt },
    effects: [...effects, { type: 'cancel', key: 'retry' }, { type: 'load-roster', attempt, session },
      { type: 'schedule', key: 'deadline', delayMs: DEADLINES.roster, event: { type: 'DEADLINE', attempt, phase: 'roster' } }],
  };
}

function degrade(m: Model, session: SessionInfo | null, issue: Issue, cause: 'request' | 'socket', now: number): Result {
  const prev = m.state;
  const retryDelay = Math.min(BACKOFF.maxMs, BACKOFF.baseMs * BACKOFF.factor ** m.failures);
  const failures = m.failures + 1;
  const roster = rosterOf(prev);
  const effects: Effect[] = [];
  if (prev.name === 'degraded' && prev.issue.id !== issue.id) effects.push({ type: 'clear-issues', ids: [prev.issue.id] });
  effects.push({ type: 'report', issue }, { type: 'cancel', key: 'deadline' },
    { type: 'schedule', key: 'retry', delayMs: retryDelay, event: { type: 'RETRY_TICK' } });
  return {
    model: { ...m, failures, state: { name: 'degraded', session, roster, issue, cause, failures, retryDelay, retryAt: now + retryDelay } },
    effects,
  };
}

function expire(m: Model, issue: Issue): Result {
  return {
    model: { ...m, state: { name: 'expired', issue } },
    effects: [{ type: 'report', issue }, { type: 'cancel', key: 'deadline' }, { type: 'cancel', key: 'retry' }],
  };
}

function retry(m: Model, now: number): Result {
  const session = sessionOf(m.state);
  const reset = { ...m, failures: 0, lastManualRetry: now };
  return session ? loadRoster(reset, session) : resolveCredentials(reset, now);
}

const authIssue = (now: number): Issue => ({
  id: 'auth:401', kind: 'auth', title: 'Not signed in', detail: 'The backend rejected the credential.',
  action: { label: 'Open settings', kind: 'open-settings' }, host: null, agentId: null, at: now,
});

export function transition(m: Model, event: AppEvent, now: number): Result {
  const s = m.state;
  const none: Result = { model: m, effects: [] };
  const session = sessionOf(s);
  const inSession = session !== null;
  const epochOk = (epoch: number) => epoch === m.epoch;
  switch (event.type) {
    case 'BOOT':
      return s.name === 'booting' ? resolveCredentials(m, now) : none;
    case 'KEY_SAVED':
      return s.name === 'signing-out' ? none : resolveCredentials({ ...m, failures: 0 }, now);
    case 'RESOLVED': {
      if (s.name !== 'resolving-credentials' || event.attempt !== m.attempt) return none;
      const epoch = m.epoch + 1;
      const next: SessionInfo = { ...event.session, epoch };
      return loadRoster({ ...m, epoch, failures: 0, state: { name: 'authenticated', session: next } }, next,
        [{ type: 'cancel', key: 'deadline' }]);
    }
    case 'ABSENT':
      if (event.attempt !== m.attempt) return none;
      return {
        model: { ...m, state: { name: 'unauthenticated', reason: 'no-credential', detail: event.detail } },
        effects: [{ type: 'cancel', key: 'deadline' }],
      };
    case 'REJECTED':
      return event.attempt === m.attempt ? expire(m, event.issue) : none;
    case 'UNREACHABLE':
      return event.attempt === m.attempt ? degrade(m, null, event.issue, 'request', now) : none;
    case 'ROSTER_OK': {
      if (!inSession || !epochOk(event.epoch) || event.attempt !== m.attempt) return none;
      const roster = sortRoster(event.roster);
      const host = hostOfSession(session);
      const effects: Effect[] = [{ type: 'cancel', key: 'deadline' }, { type: 'cancel', key: 'retry' },
        { type: 'clear-issues', ids: [...(host ? [`blocked:${host}`] : []), 'network:unknown', 'offline'] }];
      if (s.name === 'degraded') effects.push({ type: 'clear-issues', ids: [s.issue.id] });
      const failures = s.name === 'degraded' && s.cause === 'socket' ? m.failures : 0;
      if (s.name === 'roster-loaded' && sameRoster(s.roster, roster)) return { model: { ...m, failures }, effects };
      return { model: { ...m, failures, state: { name: 'roster-loaded', session: session!, roster, at: now } }, effects };
    }
    case 'ROSTER_FAIL':
    case 'SOCKET_DOWN':
      if (!inSession || !epochOk(event.epoch)) return none;
      if (event.issue.kind === 'auth') return expire(m, event.issue);
      return degrade(m, session, event.issue, event.type === 'ROSTER_FAIL' ? 'request' : 'socket', now);
    case 'SOCKET_UP': {
      if (!epochOk(event.epoch)) return none;
      const reset = { ...m, failures: 0 };
      if (s.name === 'degraded' && s.cause === 'socket' && s.session) return loadRoster(reset, s.session);
      return { model: reset, effects: [] };
    }
    case 'UNAUTHORIZED':
      return inSession && epochOk(event.epoch) ? expire(m, event.issue ?? authIssue(now)) : none;
    case 'AGENT_OBSERVED': {
      if ((s.name !== 'roster-loaded' && s.name !== 'degraded') || !epochOk(event.epoch)) return none;
      const others = s.roster.filter((a) => a.id !== event.agent.id);
      return { model: { ...m, state: { ...s, roster: sortRoster([...others, event.agent]) } }, effects: [] };
    }
    case 'AGENT_REMOVED': {
      if ((s.name !== 'roster-loaded' && s.name !== 'degraded') || !epochOk(event.epoch)) return none;
      if (!s.roster.some((a) => a.id === event.agentId)) return none;
      return { model: { ...m, state: { ...s, roster: s.roster.filter((a) => a.id !== event.agentId) } }, effects: [] };
    }
    case 'REFRESH':
      return (s.name === 'authenticated' || s.name === 'roster-loaded') ? loadRoster(m, s.session) : none;
    case 'FOREGROUND':
      if (s.name === 'unauthenticated' || s.name === 'expired' || s.name === 'booting') return none;
    // falls through: a foreground moment retries
    case 'RETRY': {
      if (s.name === 'resolving-credentials' || s.name === 'signing-out') return none;
      if (m.lastManualRetry !== null && now - m.lastManualRetry < 1000) {
        return {
          model: m,
          effects: [{ type: 'schedule', key: 'manual-retry', delayMs: m.lastManualRetry + 1000 - now, event: { type: 'RETRY' } }],
        };
      }
      return retry(m, now);
    }
    case 'RETRY_TICK':
      if (s.name !== 'degraded') return none;
      return s.session ? loadRoster(m, s.session) : resolveCredentials(m, now);
    case 'DEADLINE': {
      if (event.attempt !== m.attempt) return none;
      const issue = timeoutIssue(event.phase, now, event.phase === 'roster' ? hostOfSession(session) : null);
      if (event.phase === 'credentials') {
        return s.name === 'resolving-credentials' ? degrade(m, null, issue, 'request', now) : none;
      }
      if (event.phase === 'roster') return inSession ? degrade(m, session, issue, 'request', now) : none;
      if (s.name !== 'signing-out') return none;
      return {
        model: { ...m, attempt: m.attempt + 1, state: { name: 'unauthenticated', reason: 'signed-out', detail: null } },
        effects: [{ type: 'report', issue }],
      };
    }
    case 'SIGN_OUT': {
      if (!inSession && s.name !== 'expired') return none;
      const attempt = m.attempt + 1;
      return {
        model: { ...m, attempt, epoch: m.epoch + 1, state: { name: 'signing-out', previous: s } },
        effects: [{ type: 'cancel', key: 'retry' }, { type: 'cancel', key: 'manual-retry' }, { type: 'logout', attempt },
          { type: 'schedule', key: 'deadline', delayMs: DEADLINES['sign-out'], event: { type: 'DEADLINE', attempt, phase: 'sign-out' } }],
      };
    }
    case 'SIGN_OUT_REFUSED': {
      if (event.attempt !== m.attempt || s.name !== 'signing-out') return none;
      const previous = s.previous;
      const back = sessionOf(previous);
      const restored: Model = { ...m, epoch: back ? back.epoch : m.epoch, state: previous };
      const effects: Effect[] = [{ type: 'cancel', key: 'deadline' }, { type: 'report', issue: event.issue }];
      return back ? loadRoster(restored, back, effects) : { model: restored, effects };
    }
    case 'TORN_DOWN':
      if (event.attempt !== m.attempt || s.name !== 'signing-out') return none;
      return {
        model: { ...m, state: { name: 'unauthenticated', reason: 'signed-out', detail: null } },
        effects: [{ type: 'cancel', key: 'deadline' }],
      };
  }
  return none;
}

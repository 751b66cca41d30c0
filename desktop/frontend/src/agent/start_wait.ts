// Starting an agent from the UI and waiting for it: the start goes through the agent's lifecycle
// controller, a start refused because the agent's storage is still being provisioned waits once
// for it to settle and is sent again, and the wait ends after 10 minutes or when the agent is
// deleted. Also the two-step progress texts shown meanwhile, and the outcome a conversation shows.
import { useEffect, useReducer } from 'react';
import { APIError } from '../api/errors';
import type { LifecycleController } from './lifecycle';

export const START_WAIT_MS = 10 * 60_000;
export const PROGRESS_STEP_MS = 3_000;
export const SLOW_START = "Your agent is taking longer than expected to start. It will keep starting; open it from the drawer when it's ready.";
export const AGENT_DELETED = 'The agent was deleted before it could start.';
export const PROVISIONING = 'Agent storage provisioning is still in progress';

export type ProgressPhase = 'creating' | 'starting' | 'connecting';

export const PROGRESS_TEXTS: Record<ProgressPhase, [string, string]> = {
  creating: ['Creating your agent', 'Setting up its workspace'],
  starting: ['Starting your agent', 'Configuring your agent'],
  connecting: ['Connecting to your agent', 'Almost ready'],
};

/** The progress text `elapsedMs` after the phase began: the step advances every 3 s and stays on the last. */
export function progressText(phase: ProgressPhase, elapsedMs: number): string {
  const steps = PROGRESS_TEXTS[phase];
  return steps[Math.min(steps.length - 1, Math.max(0, Math.floor(elapsedMs / PROGRESS_STEP_MS)))];
}

/** Re-renders while `on`, often enough for the progress step to advance on time. */
export function useProgressTick(on: boolean): void {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(tick, PROGRESS_STEP_MS / 3);
    return () => clearInterval(timer);
  }, [on]);
}

/** The phase of an agent being brought up: `creating` while it is created, `connecting` once it runs. */
export function progressPhase(agentState: string | null | undefined): ProgressPhase {
  const state = (agentState ?? '').toUpperCase();
  if (state === 'RUNNING') return 'connecting';
  if (state === 'CREATING' || !state) return 'creating';
  return 'starting';
}

/** A refusal that only means the agent's storage is not ready yet. */
export function provisioningRefusal(error: unknown): boolean {
  return error instanceof APIError && error.statusCode === 409 && error.detail.includes(PROVISIONING);
}

interface Held {
  controller: LifecycleController;
  release: () => void;
}

export interface StartOptions {
  limitMs?: number;
  setTimer?: (run: () => void, ms: number) => () => void;
}

const GONE = ['ABSENT', 'DELETED'];

/**
 * Starts the agent through its controller and waits until the roster shows it running. Rejects
 * with the controller's failure, `AGENT_DELETED` or, after the time limit, `SLOW_START` (the agent
 * keeps starting). An agent not yet in the roster is waited for before the start is sent.
 */
export function startAgent(acquire: (agentId: string) => Held, agentId: string, options: StartOptions = {}): Promise<void> {
  const limit = options.limitMs ?? START_WAIT_MS;
  const setTimer = options.setTimer ?? ((run, ms) => {
    const t = setTimeout(run, ms);
    return () => clearTimeout(t);
  });
  const held = acquire(agentId);
  const c = held.controller;
  return new Promise<void>((resolve, reject) => {
    let sent = false;
    let seen = false;
    let provisioningWait = false;
    let provisioningRetried = false;
    let done = false;
    const finish = (error: Error | null) => {
      if (done) return;
      done = true;
      off();
      cancelTimer();
      held.release();
      if (error) reject(error);
      else resolve();
    };
    const check = () => {
      if (done) return;
      const s = c.state;
      const observed = s.observed;
      if (observed !== null && !GONE.includes(observed)) seen = true;
      if (observed === 'DELETED' || (observed === 'ABSENT' && (seen || sent))) return finish(new Error(AGENT_DELETED));
      if (provisioningWait) {
        // Waiting once for the storage: running means done, stopped means send the start again.
        if (observed === 'RUNNING') return finish(null);
        if (observed === 'STOPPED') {
          provisioningWait = false;
          provisioningRetried = true;
          if (!c.retry()) return finish(new Error(c.failure ?? AGENT_DELETED));
        }
        return;
      }
      if (s.name === 'Failed' && sent) {
        // The roster read after the refusal tells when the storage is ready.
        if (!provisioningRetried && s.cause === 'rejected' && s.step === 'start' && provisioningRefusal(s.error)) {
          provisioningWait = true;
          return;
        }
        // The controller's own wait ran out first: keep waiting, without sending again.
        if (s.cause === 'deadline' && c.retry()) return;
        return finish(new Error(s.message));
      }
      if (observed === 'RUNNING' && !c.busy) return finish(null);
      if (!sent && c.can('start') && observed !== null) {
        sent = c.request({ kind: 'start' });
        if (sent) check();
      }
    };
    const off = c.subscribe(check);
    const cancelTimer = setTimer(() => finish(new Error(SLOW_START)), limit);
    check();
  });
}

// The agents being brought up from the UI, with when their current phase began and the outcome
// once the wait failed; conversations show it.
export interface StartRecord {
  since: number;
  phase: ProgressPhase;
  outcome: string | null;
}

const records = new Map<string, StartRecord>();
const listeners = new Set<() => void>();
let version = 0;
const emit = () => {
  version++;
  for (const l of [...listeners]) l();
};

export const startWaits = {
  subscribe(l: () => void): () => void {
    listeners.add(l);
    return () => void listeners.delete(l);
  },
  snapshot: () => version,
  get: (agentId: string): StartRecord | null => records.get(agentId) ?? null,
  /** Notes the phase the agent is in; a new phase restarts its steps. */
  phase(agentId: string, phase: ProgressPhase, now = Date.now()): void {
    const r = records.get(agentId);
    if (r && r.phase === phase && r.outcome === null) return;
    records.set(agentId, { since: now, phase, outcome: null });
    emit();
  },
  fail(agentId: string, outcome: string): void {
    records.set(agentId, { since: Date.now(), phase: records.get(agentId)?.phase ?? 'starting', outcome });
    emit();
  },
  end(agentId: string): void {
    if (records.delete(agentId)) emit();
  },
};

/** Creates-then-starts bookkeeping around `startAgent`: the phase is noted, a failure kept for the conversation. */
export async function startAndTrack(acquire: (agentId: string) => Held, agentId: string, options: StartOptions = {}): Promise<boolean> {
  startWaits.phase(agentId, 'creating');
  try {
    await startAgent(acquire, agentId, options);
    startWaits.phase(agentId, 'connecting');
    return true;
  } catch (error) {
    startWaits.fail(agentId, (error as Error).message || AGENT_DELETED);
    return false;
  }
}

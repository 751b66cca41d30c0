// One lifecycle controller per agent: it refuses actions that make no sense in the observed state,
// sends the backend call, then waits for the roster to show the result before it reports success.
// Retry waits instead of sending again when the command may already have landed.
import { APIError, messageOf } from '../api/errors';
import { classify, type Issue } from '../api/classify';
import { TRANSITIONAL_STATES, type AgentSummary } from '../api/agents';

export type LifecycleKind = 'start' | 'stop' | 'restart' | 'resetRuntime' | 'archive' | 'restore' | 'delete';
export type InstantKind = 'setDesktopEnabled' | 'setRuntime' | 'uploadAvatar' | 'deleteAvatar' | 'uploadVoice' | 'deleteVoice';

export type Operation =
  | { kind: 'start'; guard?: () => Promise<void> }
  | { kind: 'stop' | 'restart' | 'archive' | 'restore' | 'delete' | 'deleteAvatar' | 'deleteVoice' }
  | { kind: 'resetRuntime' | 'setRuntime'; runtime: string; resetImage?: boolean }
  | { kind: 'setDesktopEnabled'; enabled: boolean }
  | { kind: 'uploadAvatar' | 'uploadVoice'; file: Blob };

export type Step = Exclude<Operation['kind'], 'restart' | 'resetRuntime'>;

export const STEP_LABELS: Record<Step, string> = {
  start: 'Start', stop: 'Stop', archive: 'Archive', restore: 'Restore', delete: 'Delete',
  setDesktopEnabled: 'Update desktop access', setRuntime: 'Change runtime', uploadAvatar: 'Upload avatar',
  deleteAvatar: 'Remove avatar', uploadVoice: 'Upload voice audio', deleteVoice: 'Remove voice audio',
};

const INSTANT: string[] = ['setDesktopEnabled', 'setRuntime', 'uploadAvatar', 'deleteAvatar', 'uploadVoice', 'deleteVoice'];
export const isInstant = (kind: string) => INSTANT.includes(kind);

export const APPLY_DEADLINE_MS = 30_000;
export const SETTLE_DEADLINE_MS = 120_000;
export const STOPPING_DELETE_MS = 60 * 60_000 + 30_000;
export const DISPOSE_AFTER_MS = 1000;

export type Outcome =
  | { kind: 'agent'; agent: Record<string, unknown> }
  | { kind: 'avatar'; url: string | null }
  | { kind: 'voice'; url: string | null }
  | { kind: 'voice-unavailable' }
  | null;

/** `observed`: the roster's state, `ABSENT` when the agent is not listed, null before the first roster. */
export type ControllerState =
  | { name: 'Stable'; observed: string | null; outcome: Outcome }
  | { name: 'Applying'; observed: string | null; op: Operation; step: Step; command: Operation; attempt: number }
  | { name: 'Settling'; observed: string | null; op: Operation; step: Step; command: Operation; attempt: number; since: number; outcome: Outcome }
  | {
    name: 'Failed'; attempt: number; observed: string | null; op: Operation; step: Step; message: string; error: unknown;
    cause: 'rejected' | 'unanswered' | 'deadline'; command: Operation; outcome: Outcome; resume: Operation;
  };

/** The backend calls of each step; each answers the agent record (or null) or the new URL. */
export interface LifecycleBackend {
  start(id: string, signal: AbortSignal): Promise<Record<string, unknown> | null>;
  stop(id: string, signal: AbortSignal): Promise<Record<string, unknown> | null>;
  archive(id: string, signal: AbortSignal): Promise<Record<string, unknown> | null>;
  restore(id: string, signal: AbortSignal): Promise<Record<string, unknown> | null>;
  delete(id: string, signal: AbortSignal, timeoutMs: number): Promise<Record<string, unknown> | null>;
  setDesktopEnabled(id: string, enabled: boolean, signal: AbortSignal): Promise<Record<string, unknown> | null>;
  setRuntime(id: string, runtime: string, resetImage: boolean, signal: AbortSignal): Promise<Record<string, unknown> | null>;
  uploadAvatar(id: string, file: Blob, signal: AbortSignal): Promise<string | null>;
  deleteAvatar(id: string, signal: AbortSignal): Promise<unknown>;
  uploadVoice(id: string, file: Blob, signal: AbortSignal): Promise<string | null>;
  deleteVoice(id: string, signal: AbortSignal): Promise<unknown>;
}

export interface LifecycleHooks {
  backend: LifecycleBackend;
  /** Asks the workspace to reload the roster. */
  refreshRoster(): void;
  raiseIssue(issue: Issue): void;
  clearIssue(id: string): void;
  /** The relay-identity checks before a start of a Mirel agent: "allowed" or the refusal. */
  mirelCheck?(agent: AgentSummary | null): Promise<string>;
  now?(): number;
}

/** "{n} seconds" under a minute, else rounded minutes. */
export function spanText(ms: number): string {
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds} seconds`;
  const minutes = Math.round(seconds / 60);
  return `${minutes} minute${minutes === 1 ? '' : 's'}`;
}

const FAILED = ['FAILED', 'NO_NAMESPACE'];
const gone = (o: string | null) => o === 'ABSENT' || o === 'DELETED';

/** Whether the roster's `observed` state shows `step` done. */
export function satisfied(step: Step, observed: string | null): boolean {
  switch (step) {
    case 'start': return observed === 'RUNNING';
    case 'stop': return observed === 'STOPPED';
    case 'archive': return observed === 'ARCHIVED';
    case 'restore': return observed !== null && observed !== 'ABSENT' && observed !== 'ARCHIVED' && !TRANSITIONAL_STATES.includes(observed);
    case 'delete': return gone(observed);
    default: return true;
  }
}

/** The allowed-operation rule: controller state × observed state × operation. */
export function allowed(state: ControllerState, kind: Operation['kind'], hosted: boolean, disposed = false): boolean {
  if (disposed || state.name === 'Applying') return false;
  const observed = state.observed;
  if (hosted && observed === 'STOPPING' && kind === 'delete') return !(state.name === 'Settling' && state.step !== 'stop');
  if (state.name === 'Settling') return kind === 'stop' && state.step === 'start';
  if (gone(observed)) return false;
  if (observed === null) return true;
  if (TRANSITIONAL_STATES.includes(observed)) return isInstant(kind);
  switch (kind) {
    case 'start': return observed !== 'RUNNING' && observed !== 'ARCHIVED';
    case 'stop': return observed === 'RUNNING' || FAILED.includes(observed);
    case 'restart': return observed === 'RUNNING';
    case 'resetRuntime': return observed === 'RUNNING' || observed === 'STOPPED';
    case 'archive': return observed !== 'ARCHIVED';
    case 'restore': return observed === 'ARCHIVED';
    default: return true;
  }
}

export const NO_DETAIL = 'The command failed with no further detail.';
export const TIMEOUT_HINT = 'The command may still have landed. Retry keeps waiting rather than sending it again.';

class Unanswered {}

export class LifecycleController {
  readonly agentId: string;
  state: ControllerState = { name: 'Stable', observed: null, outcome: null };
  desktopEnabled = false;
  hosted = true;
  private entry: AgentSummary | null = null;
  private attempt = 0;
  private disposed = false;
  private settleTimer: ReturnType<typeof setTimeout> | null = null;
  private abort: AbortController | null = null;
  private listeners = new Set<() => void>();
  private readonly hooks: LifecycleHooks;

  constructor(agentId: string, hooks: LifecycleHooks) {
    this.agentId = agentId;
    this.hooks = hooks;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get busy() { return this.state.name === 'Applying' || this.state.name === 'Settling'; }
  get ready() { return this.state.observed === 'RUNNING' && !this.busy; }
  get failure() { return this.state.name === 'Failed' ? this.state.message : null; }
  roster() { return this.entry; }

  capabilities() {
    const o = this.state.observed;
    const running = o === 'RUNNING';
    return {
      files: o !== null && !gone(o), routines: true, sessions: running, chat: running, logs: running, shell: running,
      desktop: running && this.desktopEnabled,
    };
  }

  can(op: Operation | Operation['kind']): boolean {
    return allowed(this.state, typeof op === 'string' ? op : op.kind, this.hosted, this.disposed);
  }

  request(op: Operation): boolean {
    if (!this.can(op)) return false;
    this.issue(op, this.firstCommand(op));
    return true;
  }

  retry(): boolean {
    const s = this.state;
    if (s.name !== 'Failed' || this.disposed) return false;
    const resume = s.resume;
    if (s.cause === 'rejected' || isInstant(resume.kind) || allowed({ name: 'Stable', observed: s.observed, outcome: null }, resume.kind, this.hosted)) {
      this.issue(resume, this.firstCommand(resume));
      return true;
    }
    // The command may have landed: wait for the roster again rather than sending it twice.
    this.enter({
      name: 'Settling', observed: s.observed, op: s.op, step: s.step, command: s.command, attempt: ++this.attempt,
      since: this.now(), outcome: s.outcome,
    });
    return true;
  }

  /** After a refused start: the agent turned out running, so the refusal no longer stands. */
  reconcileRefusedStart(command: Operation, error: unknown): void {
    const s = this.state;
    if (s.name === 'Failed' && s.cause === 'rejected' && s.step === 'start' && s.command === command && s.error === error
      && s.observed === 'RUNNING') {
      this.enter({ name: 'Stable', observed: 'RUNNING', outcome: s.outcome });
    }
  }

  /** A roster refresh: the agent's entry, or null when it is not listed. */
  applyRoster(entry: AgentSummary | null): void {
    if (this.disposed) return;
    this.entry = entry;
    const observed = entry ? entry.state : 'ABSENT';
    if (entry) {
      this.desktopEnabled = entry.has_desktop;
      this.hosted = !entry.runner;
    }
    const s = this.state;
    const before = s.observed;
    if (s.name !== 'Settling') {
      this.state = { ...s, observed } as ControllerState;
      this.emit();
      return;
    }
    if (satisfied(s.step, observed)) {
      const next = this.nextAfter(s.op, s.step);
      if (next) this.send(s.op, next, observed);
      else this.enter({ name: 'Stable', observed, outcome: s.outcome });
      return;
    }
    if (FAILED.includes(observed) && !FAILED.includes(before ?? '')) {
      const message = `${STEP_LABELS[s.step]} was accepted, but the agent is now ${observed}.`;
      this.fail({ ...s, observed }, 'rejected', message, new Error(message));
      return;
    }
    this.state = { ...s, observed };
    this.emit();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.attempt++;
    this.clearTimers();
    this.abort?.abort();
    this.hooks.clearIssue(this.issueId());
    this.listeners.clear();
  }

  private now() { return this.hooks.now?.() ?? Date.now(); }
  private issueId() { return `lifecycle:${this.agentId}`; }

  private firstCommand(op: Operation): Operation {
    if (op.kind === 'restart') return { kind: 'stop' };
    if (op.kind === 'resetRuntime') {
      return this.state.observed === 'RUNNING' ? { kind: 'stop' } : { kind: 'setRuntime', runtime: op.runtime, resetImage: op.resetImage };
    }
    return op;
  }

  private nextAfter(op: Operation, step: Step): Operation | null {
    if (step !== 'stop') return null;
    if (op.kind === 'restart') return { kind: 'start' };
    if (op.kind === 'resetRuntime') return { kind: 'setRuntime', runtime: op.runtime, resetImage: op.resetImage };
    return null;
  }

  private issue(op: Operation, command: Operation) {
    this.send(op, command, this.state.observed);
  }

  private send(op: Operation, command: Operation, observed: string | null) {
    const step = command.kind as Step;
    const attempt = ++this.attempt;
    this.clearTimers();
    this.abort?.abort();
    const abort = new AbortController();
    this.abort = abort;
    const outcome = 'outcome' in this.state ? this.state.outcome : null;
    this.enter({ name: 'Applying', observed, op, step, command, attempt });
    const deleteWhileStopping = step === 'delete' && this.hosted && observed === 'STOPPING';
    const deadline = deleteWhileStopping ? STOPPING_DELETE_MS : APPLY_DEADLINE_MS;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const unanswered = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Unanswered()), deadline);
    });
    Promise.race([this.call(command, abort.signal, deadline), unanswered]).then(
      (result) => {
        if (timer) clearTimeout(timer);
        if (attempt !== this.attempt || this.disposed) return;
        this.accepted(op, command, step, result);
      },
      (error) => {
        if (timer) clearTimeout(timer);
        if (attempt !== this.attempt || this.disposed) return;
        const s = this.state as Extract<ControllerState, { name: 'Applying' }>;
        if (error instanceof Unanswered) {
          abort.abort();
          this.fail({ ...s, outcome }, 'unanswered',
            `${STEP_LABELS[step]} was sent, but the control plane did not answer within ${spanText(deadline)}.`, null);
        } else {
          this.fail({ ...s, outcome }, 'rejected', messageOf(error) || NO_DETAIL, error);
        }
      },
    );
  }

  private async call(command: Operation, signal: AbortSignal, deadline: number): Promise<Outcome> {
    const b = this.hooks.backend;
    const id = this.agentId;
    const agent = (a: Record<string, unknown> | null): Outcome => (a ? { kind: 'agent', agent: a } : null);
    switch (command.kind) {
      case 'start': {
        if (command.guard) await command.guard();
        if (this.hooks.mirelCheck) {
          const verdict = await this.hooks.mirelCheck(this.entry);
          if (verdict !== 'allowed') throw new Error(verdict);
        }
        return agent(await b.start(id, signal));
      }
      case 'stop': return agent(await b.stop(id, signal));
      case 'archive': return agent(await b.archive(id, signal));
      case 'restore': return agent(await b.restore(id, signal));
      case 'delete': return agent(await b.delete(id, signal, deadline));
      case 'setDesktopEnabled': return agent(await b.setDesktopEnabled(id, command.enabled, signal));
      case 'setRuntime': return agent(await b.setRuntime(id, command.runtime, command.resetImage ?? false, signal));
      case 'uploadAvatar': return { kind: 'avatar', url: await b.uploadAvatar(id, command.file, signal) };
      case 'deleteAvatar': await b.deleteAvatar(id, signal); return { kind: 'avatar', url: null };
      case 'uploadVoice':
      case 'deleteVoice':
        try {
          if (command.kind === 'uploadVoice') return { kind: 'voice', url: await b.uploadVoice(id, command.file, signal) };
          await b.deleteVoice(id, signal);
          return { kind: 'voice', url: null };
        } catch (error) {
          if (error instanceof APIError && (error.statusCode === 404 || error.statusCode === 405)) return { kind: 'voice-unavailable' };
          throw error;
        }
      default: throw new Error(`unknown operation ${(command as Operation).kind}`);
    }
  }

  private accepted(op: Operation, command: Operation, step: Step, outcome: Outcome) {
    const s = this.state as Extract<ControllerState, { name: 'Applying' }>;
    if (isInstant(step)) {
      this.enter({ name: 'Stable', observed: s.observed, outcome });
      return;
    }
    const returned = outcome?.kind === 'agent' && typeof outcome.agent.state === 'string' ? outcome.agent.state.toUpperCase() : null;
    const observed = returned ?? s.observed;
    const firstStop = step === 'stop' && (op.kind === 'restart' || op.kind === 'resetRuntime');
    if (!firstStop && satisfied(step, observed)) {
      this.enter({ name: 'Stable', observed, outcome });
      return;
    }
    this.enter({ name: 'Settling', observed, op, step, command, attempt: s.attempt, since: this.now(), outcome });
  }

  private fail(s: { observed: string | null; op: Operation; step: Step; command: Operation; attempt: number; outcome?: Outcome },
    cause: 'rejected' | 'unanswered' | 'deadline', message: string, error: unknown) {
    const resume: Operation = s.op.kind === 'restart' && s.step === 'start' ? { kind: 'start' } : s.op;
    this.enter({
      name: 'Failed', attempt: s.attempt, observed: s.observed, op: s.op, step: s.step, message, error, cause,
      command: s.command, outcome: s.outcome ?? null, resume,
    });
  }

  private enter(next: ControllerState) {
    const was = this.state.name;
    this.clearTimers();
    this.state = next;
    if (was === 'Failed' && next.name !== 'Failed') this.hooks.clearIssue(this.issueId());
    if (next.name === 'Settling') {
      const attempt = next.attempt;
      this.settleTimer = setTimeout(() => this.settleExpired(attempt), SETTLE_DEADLINE_MS);
    }
    if (next.name === 'Failed') this.hooks.raiseIssue(this.failureIssue(next));
    this.emit();
    if (next.name !== 'Applying') this.hooks.refreshRoster();
  }

  private settleExpired(attempt: number) {
    const s = this.state;
    if (s.name !== 'Settling' || s.attempt !== attempt || this.disposed) return;
    const label = STEP_LABELS[s.step];
    const span = spanText(this.now() - s.since);
    const message = s.observed === 'ABSENT' ? `${label} was accepted, but the agent is no longer in the roster.`
      : s.observed === null ? `${label} was accepted, but the agent never appeared in the roster after ${span}.`
        : `${label} was accepted, but the agent is still ${s.observed} after ${span}.`;
    this.fail(s, 'deadline', message, null);
  }

  private failureIssue(s: Extract<ControllerState, { name: 'Failed' }>): Issue {
    const label = STEP_LABELS[s.step];
    const id = this.issueId();
    const at = this.now();
    if (s.error === null) {
      return {
        id, kind: 'start-timeout', title: `${label} didn't get an answer`, detail: s.message, hint: TIMEOUT_HINT,
        action: { label: 'Retry', kind: 'retry', agentId: this.agentId }, host: null, agentId: this.agentId, at,
      };
    }
    const issue = classify(s.error, { operation: `${label} agent`, agentId: this.agentId, agentState: s.observed, now: at });
    const detail = issue.kind === 'capacity' || issue.kind === 'agent-start-unavailable' ? issue.detail : s.message;
    return { ...issue, id, detail, action: { label: 'Retry', kind: 'retry', ...issue.action, agentId: this.agentId } };
  }

  private clearTimers() {
    if (this.settleTimer) clearTimeout(this.settleTimer);
    this.settleTimer = null;
  }

  private emit() {
    for (const l of this.listeners) l();
  }
}

/** One controller per agent id, shared by reference count and disposed 1000 ms after the last release. */
export class LifecycleRegistry {
  private entries = new Map<string, { controller: LifecycleController; holders: number; timer: ReturnType<typeof setTimeout> | null }>();
  private roster: AgentSummary[] | null = null;
  constructor(private readonly hooks: LifecycleHooks) {}

  acquire(agentId: string): { controller: LifecycleController; release: () => void } {
    let e = this.entries.get(agentId);
    if (!e) {
      const controller = new LifecycleController(agentId, this.hooks);
      if (this.roster) controller.applyRoster(this.roster.find((a) => a.id === agentId) ?? null);
      e = { controller, holders: 0, timer: null };
      this.entries.set(agentId, e);
    }
    if (e.timer) clearTimeout(e.timer);
    e.timer = null;
    e.holders++;
    const entry = e;
    let released = false;
    return {
      controller: entry.controller,
      release: () => {
        if (released) return;
        released = true;
        if (--entry.holders > 0) return;
        entry.timer = setTimeout(() => {
          if (entry.holders > 0 || this.entries.get(agentId) !== entry) return;
          this.entries.delete(agentId);
          entry.controller.dispose();
        }, DISPOSE_AFTER_MS);
      },
    };
  }

  live(agentId: string): LifecycleController | null {
    return this.entries.get(agentId)?.controller ?? null;
  }

  applyRoster(roster: AgentSummary[]): void {
    this.roster = roster;
    for (const [id, e] of this.entries) e.controller.applyRoster(roster.find((a) => a.id === id) ?? null);
  }

  retry(agentId: string): boolean {
    return this.entries.get(agentId)?.controller.retry() ?? false;
  }
}

// The effect runner of the app-session machine: queues events, runs one at a time, performs the
// effects (credential lookup, roster load, logout, timers) and feeds results back.
import { initialModel, transition, type AppEvent, type AppState, type Effect, type Model, type TimerKey } from './machine';
import { classify, type Issue } from '../api/classify';
import { MissingCredentialError, messageOf } from '../api/errors';
import { BackendClient } from '../api/client';
import { endpointsOf } from '../api/endpoints';
import { AccountChangeRefused } from '../desktop/commands';
import type { AgentSummary } from '../api/agents';
import type { Credentials } from '../api/credentials';
import type { SessionInfo } from './machine';

export interface SessionDeps {
  lookup(): Promise<Credentials>;
  loadRoster(client: BackendClient, signal: AbortSignal): Promise<AgentSummary[]>;
  logout(): Promise<void>;
  report(issue: Issue): void;
  clearIssues(ids: string[]): void;
}

export class AppSession {
  private model: Model = initialModel();
  private queue: AppEvent[] = [];
  private busy = false;
  private timers = new Map<TimerKey, ReturnType<typeof setTimeout>>();
  private attemptAbort: AbortController | null = null;
  private listeners = new Set<(state: AppState) => void>();

  constructor(private readonly deps: SessionDeps) {}

  get state(): AppState {
    return this.model.state;
  }

  get epoch(): number {
    return this.model.epoch;
  }

  /** Issues raised outside the machine (an agent's lifecycle controller). */
  reportIssue(issue: Issue): void {
    this.deps.report(issue);
  }

  clearIssue(id: string): void {
    this.deps.clearIssues([id]);
  }

  subscribe(listener: (state: AppState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  send(event: AppEvent): void {
    this.queue.push(event);
    if (this.busy) return;
    this.busy = true;
    try {
      while (this.queue.length) {
        const next = this.queue.shift()!;
        try {
          const before = this.model.state;
          const { model, effects } = transition(this.model, next, Date.now());
          this.model = model;
          for (const effect of effects) this.perform(effect);
          if (model.state !== before) for (const l of [...this.listeners]) l(model.state);
        } catch (error) {
          console.error('[quellan] app session event failed:', error);
        }
      }
    } finally {
      this.busy = false;
    }
  }

  private newAttempt(): AbortSignal {
    this.attemptAbort?.abort();
    this.attemptAbort = new AbortController();
    return this.attemptAbort.signal;
  }

  private perform(effect: Effect): void {
    switch (effect.type) {
      case 'schedule': {
        const old = this.timers.get(effect.key);
        if (old !== undefined) clearTimeout(old);
        this.timers.set(effect.key, setTimeout(() => {
          this.timers.delete(effect.key);
          this.send(effect.event);
        }, effect.delayMs));
        return;
      }
      case 'cancel': {
        const old = this.timers.get(effect.key);
        if (old !== undefined) clearTimeout(old);
        this.timers.delete(effect.key);
        return;
      }
      case 'report':
        this.deps.report(effect.issue);
        return;
      case 'clear-issues':
        this.deps.clearIssues(effect.ids);
        return;
      case 'resolve':
        void this.resolve(effect.attempt, this.newAttempt());
        return;
      case 'load-roster':
        void this.roster(effect.attempt, effect.session, this.newAttempt());
        return;
      case 'logout':
        this.newAttempt();
        void this.deps.logout().then(
          () => this.send({ type: 'TORN_DOWN', attempt: effect.attempt }),
          (error) => {
            console.error('[quellan] Sign out failed:', error);
            if (error instanceof AccountChangeRefused) {
              const issue = { ...classify(error, { operation: 'Sign out' }), id: 'sign-out-refused', title: 'Sign out was refused' };
              this.send({ type: 'SIGN_OUT_REFUSED', attempt: effect.attempt, issue });
            } else this.send({ type: 'TORN_DOWN', attempt: effect.attempt });
          });
        return;
    }
  }

  private async resolve(attempt: number, signal: AbortSignal): Promise<void> {
    try {
      const credentials = await this.deps.lookup();
      if (signal.aborted) return;
      const endpoints = endpointsOf(credentials.api_base);
      const client = new BackendClient(credentials);
      this.send({ type: 'RESOLVED', attempt, session: { credentials, endpoints, client } });
    } catch (error) {
      if (signal.aborted) return;
      if (error instanceof MissingCredentialError) {
        this.send({ type: 'ABSENT', attempt, detail: messageOf(error) });
        return;
      }
      const issue = classify(error, { operation: 'Sign-in check' });
      console.error('[quellan] Sign-in check failed:', error);
      this.send(issue.kind === 'auth' ? { type: 'REJECTED', attempt, issue } : { type: 'UNREACHABLE', attempt, issue });
    }
  }

  private async roster(attempt: number, session: SessionInfo, signal: AbortSignal): Promise<void> {
    try {
      const roster = await this.deps.loadRoster(session.client as BackendClient, signal);
      if (signal.aborted) return;
      this.send({ type: 'ROSTER_OK', epoch: session.epoch, attempt, roster });
    } catch (error) {
      if (signal.aborted) return;
      console.error('[quellan] Load agents failed:', error);
      const issue = classify(error, { operation: 'Load agents', url: `${session.endpoints.httpBase}/deployments` });
      this.send({ type: 'ROSTER_FAIL', epoch: session.epoch, issue });
    }
  }
}

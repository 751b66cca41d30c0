// The agent lifecycle controller on a fake clock with a scripted roster and backend.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { APIError } from '../../src/api/errors';
import { mapAgent } from '../../src/api/agents';
import type { Issue } from '../../src/api/classify';
import {
  LifecycleController, LifecycleRegistry, allowed, spanText, type ControllerState, type LifecycleBackend, type Operation,
} from '../../src/agent/lifecycle';

type Script = (...args: unknown[]) => Promise<unknown>;

/** A backend whose answers the test scripts per call name; unscripted calls never answer. */
function scripted() {
  const calls: string[] = [];
  const script = new Map<string, Script[]>();
  const answer = (name: string) => (...args: unknown[]) => {
    calls.push(name);
    const queue = script.get(name) ?? [];
    const next = queue.length > 1 ? queue.shift()! : queue[0];
    return next ? next(...args) : new Promise(() => {});
  };
  const names = ['start', 'stop', 'archive', 'restore', 'delete', 'setDesktopEnabled', 'setRuntime', 'uploadAvatar', 'deleteAvatar',
    'uploadVoice', 'deleteVoice'];
  const backend = Object.fromEntries(names.map((n) => [n, answer(n)])) as unknown as LifecycleBackend;
  return {
    backend, calls,
    on(name: string, ...fns: Script[]) { script.set(name, fns); },
  };
}

const agent = (state: string, extra: Record<string, unknown> = {}) => mapAgent({ id: 'a1', name: 'A', state, ...extra });
const ok = (body: unknown = null) => () => Promise.resolve(body);

function setup(hooks: Partial<{ mirelCheck: () => Promise<string> }> = {}) {
  const s = scripted();
  const issues = new Map<string, Issue>();
  let refreshes = 0;
  const controller = new LifecycleController('a1', {
    backend: s.backend, refreshRoster: () => { refreshes++; }, raiseIssue: (i) => issues.set(i.id, i),
    clearIssue: (id) => issues.delete(id), ...hooks,
  });
  return { ...s, controller, issues, refreshes: () => refreshes };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe('allowed operations', () => {
  const stable = (observed: string | null): ControllerState => ({ name: 'Stable', observed, outcome: null });
  const settling = (step: 'start' | 'stop', observed: string): ControllerState => ({
    name: 'Settling', observed, op: { kind: step }, step, command: { kind: step }, attempt: 1, since: 0, outcome: null,
  });
  const applying: ControllerState = { name: 'Applying', observed: 'RUNNING', op: { kind: 'stop' }, step: 'stop', command: { kind: 'stop' }, attempt: 1 };
  const ops: Operation['kind'][] = ['start', 'stop', 'restart', 'resetRuntime', 'archive', 'restore', 'delete', 'setDesktopEnabled', 'uploadVoice'];
  // Each row: controller state, hosted, the operations allowed (in the order of `ops`).
  it.each([
    ['RUNNING', stable('RUNNING'), true, 'stop restart resetRuntime archive delete setDesktopEnabled uploadVoice'],
    ['STOPPED', stable('STOPPED'), true, 'start resetRuntime archive delete setDesktopEnabled uploadVoice'],
    ['FAILED', stable('FAILED'), true, 'start stop archive delete setDesktopEnabled uploadVoice'],
    ['NO_NAMESPACE', stable('NO_NAMESPACE'), true, 'start stop archive delete setDesktopEnabled uploadVoice'],
    ['ARCHIVED', stable('ARCHIVED'), true, 'restore delete setDesktopEnabled uploadVoice'],
    ['STARTING', stable('STARTING'), true, 'setDesktopEnabled uploadVoice'],
    ['STOPPING hosted', stable('STOPPING'), true, 'delete setDesktopEnabled uploadVoice'],
    ['STOPPING on a runner', stable('STOPPING'), false, 'setDesktopEnabled uploadVoice'],
    ['unknown', stable(null), true, ops.join(' ')],
    ['ABSENT', stable('ABSENT'), true, ''],
    ['DELETED', stable('DELETED'), true, ''],
    ['Applying', applying, true, ''],
    ['settling a start', settling('start', 'STARTING'), true, 'stop'],
    ['settling a stop', settling('stop', 'STOPPING'), true, 'delete'],
    ['settling a start, STOPPING hosted', settling('start', 'STOPPING'), true, 'stop'],
  ] as const)('%s', (_, state, hosted, expected) => {
    expect(ops.filter((op) => allowed(state, op, hosted)).join(' ')).toBe(expected);
  });
  it('nothing after disposal', () => {
    expect(ops.some((op) => allowed({ name: 'Stable', observed: null, outcome: null }, op, true, true))).toBe(false);
  });
  it.each([[30_000, '30 seconds'], [59_400, '59 seconds'], [60_000, '1 minute'], [120_000, '2 minutes'], [3_630_000, '61 minutes']])(
    'span %i', (ms, text) => expect(spanText(ms)).toBe(text));
});

describe('lifecycle controller', () => {
  it('restart: stop, wait for STOPPED even when the answer said so, then start and wait for RUNNING', async () => {
    const t = setup();
    t.controller.applyRoster(agent('RUNNING'));
    t.on('stop', ok({ id: 'a1', state: 'STOPPED' }));
    t.on('start', ok({ id: 'a1', state: 'STARTING' }));
    expect(t.controller.request({ kind: 'restart' })).toBe(true);
    await flush();
    expect(t.calls).toEqual(['stop']);
    expect(t.controller.state).toMatchObject({ name: 'Settling', step: 'stop', observed: 'STOPPED' });
    t.controller.applyRoster(agent('STOPPING'));
    await flush();
    expect(t.calls).toEqual(['stop']);
    t.controller.applyRoster(agent('STOPPED'));
    await flush();
    expect(t.calls).toEqual(['stop', 'start']);
    expect(t.controller.state).toMatchObject({ name: 'Settling', step: 'start' });
    expect(t.controller.busy).toBe(true);
    t.controller.applyRoster(agent('RUNNING'));
    expect(t.controller.state).toMatchObject({ name: 'Stable', observed: 'RUNNING' });
    expect(t.controller.ready).toBe(true);
  });

  it('a start stuck in STARTING fails after 2 minutes; Retry waits without a second call', async () => {
    const t = setup();
    t.controller.applyRoster(agent('STOPPED'));
    t.on('start', ok({ id: 'a1', state: 'STARTING' }));
    t.controller.request({ kind: 'start' });
    await flush();
    t.controller.applyRoster(agent('STARTING'));
    await vi.advanceTimersByTimeAsync(119_999);
    expect(t.controller.state.name).toBe('Settling');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.controller.state).toMatchObject({
      name: 'Failed', cause: 'deadline', message: 'Start was accepted, but the agent is still STARTING after 2 minutes.',
    });
    expect(t.issues.get('lifecycle:a1')).toMatchObject({
      kind: 'start-timeout', title: "Start didn't get an answer", detail: 'Start was accepted, but the agent is still STARTING after 2 minutes.',
      hint: 'The command may still have landed. Retry keeps waiting rather than sending it again.', action: { label: 'Retry' },
    });
    expect(t.controller.retry()).toBe(true);
    expect(t.controller.state.name).toBe('Settling');
    expect(t.issues.size).toBe(0);
    t.controller.applyRoster(agent('RUNNING'));
    expect(t.controller.state.name).toBe('Stable');
    expect(t.calls).toEqual(['start']);
  });

  it('an unanswered call fails after 30 s; a retry in an allowed state sends again', async () => {
    const t = setup();
    t.controller.applyRoster(agent('RUNNING'));
    t.controller.request({ kind: 'stop' });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.controller.state).toMatchObject({
      name: 'Failed', cause: 'unanswered', error: null, message: 'Stop was sent, but the control plane did not answer within 30 seconds.',
    });
    expect(t.issues.get('lifecycle:a1')?.title).toBe("Stop didn't get an answer");
    t.on('stop', ok(null));
    expect(t.controller.retry()).toBe(true);
    await flush();
    expect(t.calls).toEqual(['stop', 'stop']);
    expect(t.controller.state).toMatchObject({ name: 'Settling', step: 'stop' });
  });

  it('a refusal is classified; an agent turning FAILED fails the settle', async () => {
    const t = setup();
    t.controller.applyRoster(agent('STOPPED'));
    t.on('start', () => Promise.reject(new APIError({ statusCode: 503, detail: 'agent has no active control socket' })),
      () => Promise.reject(new Error('')), ok(null));
    t.controller.request({ kind: 'start' });
    await flush();
    expect(t.controller.state).toMatchObject({ name: 'Failed', cause: 'rejected', message: 'API Error 503: agent has no active control socket' });
    expect(t.issues.get('lifecycle:a1')).toMatchObject({ kind: 'agent-start-unavailable', action: { kind: 'retry', agentId: 'a1' } });
    t.controller.retry();
    await flush();
    expect(t.controller.state).toMatchObject({ name: 'Failed', message: 'The command failed with no further detail.' });
    t.controller.retry();
    await flush();
    expect(t.controller.state.name).toBe('Settling');
    t.controller.applyRoster(agent('FAILED'));
    expect(t.controller.state).toMatchObject({ name: 'Failed', cause: 'rejected', message: 'Start was accepted, but the agent is now FAILED.' });
    expect(t.issues.get('lifecycle:a1')?.detail).toBe('Start was accepted, but the agent is now FAILED.');
  });

  it('a refused start is reconciled once the agent runs', async () => {
    const t = setup();
    t.controller.applyRoster(agent('STOPPED'));
    const refusal = new APIError({ statusCode: 409, detail: 'already starting' });
    t.on('start', () => Promise.reject(refusal));
    const op: Operation = { kind: 'start' };
    t.controller.request(op);
    await flush();
    t.controller.applyRoster(agent('RUNNING'));
    t.controller.reconcileRefusedStart(op, new Error('other'));
    expect(t.controller.state.name).toBe('Failed');
    t.controller.reconcileRefusedStart(op, refusal);
    expect(t.controller.state).toMatchObject({ name: 'Stable', observed: 'RUNNING' });
    expect(t.issues.size).toBe(0);
  });

  it('settle texts for an agent that left or never appeared', async () => {
    const t = setup();
    t.on('archive', ok(null));
    t.controller.request({ kind: 'archive' });
    await flush();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.controller.failure).toBe('Archive was accepted, but the agent never appeared in the roster after 2 minutes.');
    const u = setup();
    u.controller.applyRoster(agent('RUNNING'));
    u.on('archive', ok(null));
    u.controller.request({ kind: 'archive' });
    await flush();
    u.controller.applyRoster(null);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(u.controller.failure).toBe('Archive was accepted, but the agent is no longer in the roster.');
  });

  it('restore on an archived agent settles at STOPPED; start on it is refused', async () => {
    const t = setup();
    t.controller.applyRoster(agent('ARCHIVED'));
    expect(t.controller.request({ kind: 'start' })).toBe(false);
    t.on('restore', ok({ id: 'a1', state: 'RESTORING' }));
    expect(t.controller.request({ kind: 'restore' })).toBe(true);
    await flush();
    expect(t.controller.state.name).toBe('Settling');
    expect(t.controller.can('archive')).toBe(false);
    t.controller.applyRoster(agent('STOPPED'));
    expect(t.controller.state).toMatchObject({ name: 'Stable', observed: 'STOPPED' });
    expect(t.refreshes()).toBeGreaterThan(0);
  });

  it('reset runtime of a stopped agent changes the runtime at once; of a running one after the stop', async () => {
    const t = setup();
    t.controller.applyRoster(agent('RUNNING'));
    t.on('stop', ok({ id: 'a1', state: 'STOPPED' }));
    t.on('setRuntime', ok({ id: 'a1', state: 'STOPPED', runtime: 'codex' }));
    t.controller.request({ kind: 'resetRuntime', runtime: 'codex', resetImage: true });
    await flush();
    t.controller.applyRoster(agent('STOPPED'));
    await flush();
    expect(t.calls).toEqual(['stop', 'setRuntime']);
    expect(t.controller.state).toMatchObject({ name: 'Stable', outcome: { kind: 'agent' } });
  });

  it.each([[404], [405]])('a voice upload answered %i marks the voice API unavailable', async (status) => {
    const t = setup();
    t.controller.applyRoster(agent('RUNNING'));
    t.on('uploadVoice', () => Promise.reject(new APIError({ statusCode: status, detail: 'Method Not Allowed' })));
    t.controller.request({ kind: 'uploadVoice', file: new Blob(['x']) });
    await flush();
    expect(t.controller.state).toEqual({ name: 'Stable', observed: 'RUNNING', outcome: { kind: 'voice-unavailable' } });
  });

  it('a Mirel refusal or a failing guard stops a start before the call', async () => {
    const t = setup({ mirelCheck: () => Promise.resolve('Mirel is locked') });
    t.controller.applyRoster(agent('STOPPED'));
    t.controller.request({ kind: 'start' });
    await flush();
    expect(t.controller.failure).toBe('Mirel is locked');
    const u = setup();
    u.controller.applyRoster(agent('STOPPED'));
    u.controller.request({ kind: 'start', guard: () => Promise.reject(new Error('slot taken')) });
    await flush();
    expect([u.controller.failure, u.calls]).toEqual(['slot taken', []]);
  });

  it('capabilities follow the observed state and the desktop route', () => {
    const t = setup();
    expect(t.controller.capabilities()).toMatchObject({ files: false, routines: true, chat: false });
    t.controller.applyRoster(agent('RUNNING', { routes: { desktop: {} } }));
    expect(t.controller.capabilities()).toEqual({ files: true, routines: true, sessions: true, chat: true, logs: true, shell: true, desktop: true });
    t.controller.applyRoster(agent('STOPPED'));
    expect(t.controller.capabilities()).toMatchObject({ files: true, chat: false, desktop: false });
  });

  it('a hosted agent stopping may be deleted with the long deadline', async () => {
    const t = setup();
    t.controller.applyRoster(agent('STOPPING'));
    expect(t.controller.request({ kind: 'delete' })).toBe(true);
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(t.controller.state.name).toBe('Applying');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.controller.failure).toBe('Delete was sent, but the control plane did not answer within 61 minutes.');
  });
});

describe('registry', () => {
  it('one controller per agent, the issue cleared and the controller disposed 1000 ms after release', async () => {
    const s = scripted();
    const issues = new Map<string, Issue>();
    const registry = new LifecycleRegistry({
      backend: s.backend, refreshRoster: () => {}, raiseIssue: (i) => issues.set(i.id, i), clearIssue: (id) => issues.delete(id),
    });
    registry.applyRoster([agent('RUNNING')]);
    const first = registry.acquire('a1');
    const second = registry.acquire('a1');
    expect(first.controller).toBe(second.controller);
    expect(first.controller.state.observed).toBe('RUNNING');
    first.controller.request({ kind: 'stop' });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(issues.has('lifecycle:a1')).toBe(true);
    first.release();
    first.release();
    second.release();
    await vi.advanceTimersByTimeAsync(999);
    expect(registry.live('a1')).toBe(first.controller);
    const again = registry.acquire('a1');
    again.release();
    await vi.advanceTimersByTimeAsync(999);
    expect(registry.live('a1')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(registry.live('a1')).toBeNull();
    expect(issues.size).toBe(0);
    expect(first.controller.request({ kind: 'start' })).toBe(false);
    registry.applyRoster([]);
    expect(registry.acquire('a1').controller.state.observed).toBe('ABSENT');
  });
});

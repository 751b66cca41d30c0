// Starting an agent from the UI: through its lifecycle controller against a scripted backend and
// roster; the provisioning refusal waited out once; deletion and the 10-minute limit; the progress
// texts; and the same refusal rule in the first-agent flow's start.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { APIError } from '../../src/api/errors';
import { mapAgent } from '../../src/api/agents';
import { LifecycleRegistry, type LifecycleBackend } from '../../src/agent/lifecycle';
import {
  AGENT_DELETED, PROVISIONING, SLOW_START, START_WAIT_MS, progressPhase, progressText, startAgent, startAndTrack, startWaits,
} from '../../src/agent/start_wait';
import { startOnce } from '../../src/start/launch';

const agent = (state: string) => mapAgent({ id: 'a1', name: 'A', state });
const refusal = (status: number, detail: string) => new APIError({ statusCode: status, detail, method: 'POST', url: 'u' });

function setup(starts: Array<() => Promise<unknown>>) {
  const calls: string[] = [];
  const backend = {
    start: () => {
      calls.push('start');
      return (starts.length > 1 ? starts.shift()! : starts[0])();
    },
  } as unknown as LifecycleBackend;
  const registry = new LifecycleRegistry({ backend, refreshRoster: () => {}, raiseIssue: () => {}, clearIssue: () => {} });
  return { registry, calls, roster: (...states: string[]) => registry.applyRoster(states.map(agent)), empty: () => registry.applyRoster([]) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());
const flush = () => vi.advanceTimersByTimeAsync(0);

describe('start through the controller', () => {
  it('sends start once the roster knows the agent and ends when it runs', async () => {
    const { registry, calls, roster } = setup([async () => ({ id: 'a1', state: 'STARTING' })]);
    const done = startAgent((id) => registry.acquire(id), 'a1').then(() => 'ok', (e: Error) => e.message);
    await flush();
    expect(calls).toEqual([]);
    roster('STOPPED');
    await flush();
    expect(calls).toEqual(['start']);
    roster('STARTING');
    roster('RUNNING');
    expect(await done).toBe('ok');
  });

  it.each([
    ['a refusal is the outcome, not swallowed', [async () => { throw refusal(402, 'Out of credits'); }], ['STOPPED'], 'Out of credits', ['start']],
    ['an agent deleted meanwhile', [async () => ({ id: 'a1', state: 'STARTING' })], ['STOPPED', 'STARTING', null], AGENT_DELETED, ['start']],
    ['the provisioning refusal waits for STOPPED and starts again',
      [async () => { throw refusal(409, PROVISIONING); }, async () => ({ id: 'a1', state: 'STARTING' })],
      ['STOPPED', 'CREATING', 'STOPPED', 'STARTING', 'RUNNING'], 'ok', ['start', 'start']],
    ['the provisioning refusal ends when the agent turns up running',
      [async () => { throw refusal(409, PROVISIONING); }], ['STOPPED', 'RUNNING'], 'ok', ['start']],
    ['the provisioning refusal waits for a roster read after it',
      [async () => { throw refusal(409, PROVISIONING); }, async () => ({ id: 'a1', state: 'STARTING' })],
      ['STOPPED', 'STARTING', 'RUNNING'], 'ok', ['start']],
    ['a second provisioning refusal is the outcome',
      [async () => { throw refusal(409, PROVISIONING); }], ['STOPPED', 'CREATING', 'STOPPED'], PROVISIONING, ['start', 'start']],
    ['another 409 is not waited out', [async () => { throw refusal(409, 'Agent is busy'); }], ['STOPPED'], 'Agent is busy', ['start']],
  ] as Array<[string, Array<() => Promise<unknown>>, Array<string | null>, string, string[]]>)('%s', async (_n, starts, states, outcome, sent) => {
    const { registry, calls, roster, empty } = setup(starts);
    const done = startAgent((id) => registry.acquire(id), 'a1').then(() => 'ok', (e: Error) => e.message);
    for (const s of states) {
      if (s === null) empty();
      else roster(s);
      await flush();
    }
    expect(await done).toContain(outcome);
    expect(calls).toEqual(sent);
  });

  it('gives up waiting after 10 minutes with the slow-start text; the conversation keeps the outcome', async () => {
    const { registry, roster } = setup([async () => ({ id: 'a1', state: 'STARTING' })]);
    roster('STOPPED');
    const done = startAndTrack((id) => registry.acquire(id), 'a1');
    await flush();
    roster('STARTING');
    await vi.advanceTimersByTimeAsync(START_WAIT_MS - 1);
    expect(startWaits.get('a1')?.outcome).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toBe(false);
    expect(startWaits.get('a1')?.outcome).toBe(SLOW_START);
    startWaits.end('a1');
  });
});

describe('progress texts', () => {
  it.each([
    ['creating', 0, 'Creating your agent'], ['creating', 2999, 'Creating your agent'], ['creating', 3000, 'Setting up its workspace'],
    ['creating', 60_000, 'Setting up its workspace'], ['starting', 0, 'Starting your agent'], ['starting', 3000, 'Configuring your agent'],
    ['connecting', 0, 'Connecting to your agent'], ['connecting', 6000, 'Almost ready'],
  ] as Array<['creating' | 'starting' | 'connecting', number, string]>)('%s after %i ms', (phase, ms, text) => expect(progressText(phase, ms)).toBe(text));

  it.each([[null, 'creating'], ['CREATING', 'creating'], ['STOPPED', 'starting'], ['STARTING', 'starting'], ['RUNNING', 'connecting']])(
    'an agent %s is %s', (state, phase) => expect(progressPhase(state)).toBe(phase));
});

describe('first-agent start', () => {
  function deps(starts: Array<() => Promise<unknown>>, states: string[]) {
    const log: string[] = [];
    let clock = 0;
    return {
      log,
      d: {
        start: async () => {
          log.push('start');
          return (starts.length > 1 ? starts.shift()! : starts[0])();
        },
        getAgent: async () => {
          const state = states.length > 1 ? states.shift()! : states[0];
          log.push(state);
          return { id: 'a1', state };
        },
        sleep: async (ms: number) => { clock += ms; },
        now: () => clock,
        still: () => {},
      },
    };
  }
  it.each([
    ['sent once', [async () => ({})], ['STOPPED'], true, ['start']],
    ['refused while provisioning: waits for STOPPED, sends again', [async () => { throw refusal(409, PROVISIONING); }, async () => ({})], ['CREATING', 'STOPPED'], true, ['start', 'CREATING', 'STOPPED', 'start']],
    ['refused while provisioning, then running: not sent again', [async () => { throw refusal(409, PROVISIONING); }], ['RUNNING'], false, ['start', 'RUNNING']],
  ] as Array<[string, Array<() => Promise<unknown>>, string[], boolean, string[]]>)('%s', async (_n, starts, states, sent, log) => {
    const x = deps(starts, states);
    expect(await startOnce(x.d, 'a1')).toBe(sent);
    expect(x.log).toEqual(log);
  });

  it('another refusal is passed on', async () => {
    const x = deps([async () => { throw refusal(409, 'Agent is busy'); }], ['STOPPED']);
    await expect(startOnce(x.d, 'a1')).rejects.toThrow('Agent is busy');
  });
});

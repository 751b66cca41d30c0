// Launching Tavrik: the reservation read, a gone workspace deleted and reserved again, a saved
// reservation materialised, the session check between steps, the stored launch prompt, and the
// start wait's failures.
import { describe, expect, it } from 'vitest';
import { launchTavrik, startFailedIssue, waitForState, SLOW_START, AGENT_DELETED, type LaunchDeps } from '../../src/start/launch';
import { FLOW_TEXT, TAVRIK } from '../../src/start/tavrik';

const T = '5b1c8d3e-0000-4000-8000-000000000001';
const tav = (state: string, extra: Record<string, unknown> = {}) => ({ id: T, state, slot_type: 'tavrik', ...extra });

function deps(reserves: unknown[], states: Array<Record<string, unknown> | Error>, over: Partial<LaunchDeps> = {}) {
  const log: string[] = [];
  const store = new Map<string, string>();
  let clock = 0;
  const d: LaunchDeps = {
    reserve: async () => { log.push('reserve'); return reserves.shift(); },
    materialise: async (id) => { log.push(`create ${id === T}`); },
    deleteAgent: async () => { log.push('delete'); },
    canDelete: true,
    start: async () => { log.push('start'); },
    select: () => { log.push(`select ${store.get(`quellan-first-run:${T}`) === TAVRIK.launchPrompt}`); },
    storage: { setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k), getItem: (k) => store.get(k) ?? null },
    getAgent: async () => {
      const next = states.length > 1 ? states.shift()! : states[0];
      if (next instanceof Error) throw next;
      return next;
    },
    sleep: async (ms) => { clock += ms; },
    now: () => clock,
    still: () => {},
    materialiseNext: new Set(),
    ...over,
  };
  return { d, log, store };
}

describe('Tavrik launch', () => {
  it('a fresh reservation is selected with its prompt stored, started, awaited, and the prompt removed', async () => {
    const { d, log, store } = deps([{ created: true, deployment: tav('STOPPED', { stopped_at: 'x' }) }], [tav('STARTING'), tav('RUNNING')]);
    expect((await launchTavrik(d)).state).toBe('RUNNING');
    expect(log).toEqual(['reserve', 'select true', 'start']);
    expect(store.size).toBe(0);
  });

  it('a saved reservation (existing, stopped, never run) is materialised first', async () => {
    const { d, log } = deps([{ created: false, deployment: tav('STOPPED') }], [tav('STOPPED', { stopped_at: 'x' }), tav('RUNNING')]);
    await launchTavrik(d);
    expect(log).toEqual(['reserve', 'create true', 'select true', 'start']);
  });

  it.each([
    ['a materialisation that stays a reservation', [{ created: false, deployment: tav('STOPPED') }], [tav('STOPPED')], {}, 'Tavrik CREATE did not return a materialized reservation.'],
    ['a gone workspace reserved again still gone', [{ created: false, deployment: tav('NO_NAMESPACE') }, { created: true, deployment: tav('NO_NAMESPACE') }], [tav('RUNNING')], {}, FLOW_TEXT.workspaceGone],
    ['a gone workspace the user may not delete', [{ created: false, deployment: tav('NO_NAMESPACE') }], [tav('RUNNING')], { canDelete: false }, FLOW_TEXT.workspaceGone],
    ['another kind of agent', [{ created: true, deployment: { id: T, state: 'RUNNING', slot_type: null } }], [tav('RUNNING')], {}, FLOW_TEXT.notReserved],
    ['a change of session', [{ created: true, deployment: tav('RUNNING') }], [tav('RUNNING')], { still: () => { throw new Error(FLOW_TEXT.sessionChanged); } }, FLOW_TEXT.sessionChanged],
    ['an agent deleted while starting', [{ created: true, deployment: tav('STOPPED', { stopped_at: 'x' }) }], [Object.assign(new Error('gone'), { statusCode: 404 })], {}, AGENT_DELETED],
    ['a slow start', [{ created: true, deployment: tav('STOPPED', { stopped_at: 'x' }) }], [tav('STARTING')], {}, SLOW_START],
  ] as Array<[string, unknown[], Array<Record<string, unknown> | Error>, Partial<LaunchDeps>, string]>)('%s', async (_n, reserves, states, over, text) => {
    await expect(launchTavrik(deps(reserves, states, over).d)).rejects.toThrow(text);
  });

  it('a gone workspace is deleted and reserved again', async () => {
    const { d, log } = deps([{ created: false, deployment: tav('NO_NAMESPACE') }, { created: true, deployment: tav('RUNNING') }], [tav('RUNNING')]);
    await launchTavrik(d);
    expect(log).toEqual(['reserve', 'delete', 'reserve', 'select true']);
  });

  it('a timeout while the reservation is still CREATING materialises it on the next try', async () => {
    const { d } = deps([{ created: true, deployment: tav('CREATING') }], [tav('CREATING')]);
    await expect(launchTavrik(d)).rejects.toThrow(SLOW_START);
    expect(d.materialiseNext.has(T)).toBe(true);
    const again = deps([{ created: false, deployment: tav('CREATING') }], [tav('STOPPED', { stopped_at: 'x' }), tav('RUNNING')], { materialiseNext: d.materialiseNext });
    await launchTavrik(again.d);
    expect(again.log).toContain('create true');
  });

  it('the start wait fails on an error state seen twice, not once', async () => {
    const base = deps([], [tav('FAILED'), tav('RUNNING')]).d;
    expect((await waitForState(base, T, ['RUNNING'], 60_000)).state).toBe('RUNNING');
    await expect(waitForState(deps([], [tav('FAILED')]).d, T, ['RUNNING'], 60_000)).rejects.toThrow('Agent entered FAILED while waiting for RUNNING');
  });

  it.each([
    [false, { label: 'Retry', kind: 'retry', agentId: 'a1' }],
    [true, { label: 'Delete agent', kind: 'delete-agent', agentId: 'a1' }],
  ])('start failure issue, workspace gone %s', (goneWs, action) => {
    const issue = startFailedIssue('a1', new Error('boom'), goneWs, 5);
    expect([issue.id, issue.title, issue.detail, issue.action]).toEqual(['lifecycle:a1', 'Start agent failed', 'boom', action]);
  });
});

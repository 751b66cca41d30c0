// The lifecycle controller against the fake backend: its REST calls, and the roster it settles on
// reloaded as the live events socket reports transitions.
import { afterEach, expect, it } from 'vitest';
import WebSocket from 'ws';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { BackendClient } from '../../src/api/client';
import { subscribeAgentEvents } from '../../src/api/events';
import { LifecycleRegistry } from '../../src/agent/lifecycle';
import { lifecycleBackend } from '../../src/agent/backend';

const Socket = WebSocket as unknown as new (url: string) => globalThis.WebSocket;
const cleanups: Array<() => Promise<void> | void> = [];
afterEach(async () => {
  for (const c of cleanups.splice(0).reverse()) await c();
});

it('a start sends one POST /start and stays busy until the events report RUNNING', async () => {
  const f = await startFakeProductBackend();
  cleanups.push(() => f.close());
  let state = 'STOPPED';
  f.answer('/agents/deployments', { handle: () => ({ body: { items: [{ id: 'a1', name: 'A', state }], has_more: false } }) });
  f.answer('/agents/deployments/a1/start', { body: { id: 'a1', state: 'STARTING' } });
  f.answer('/agents/deployments/events/token', { body: { ws_url: `${f.wsOrigin}/ws/events`, token: 'e1' } });
  const events: Array<{ send(data: string): void }> = [];
  f.socket('/ws/events', (ws: { send(data: string): void }) => {
    ws.send(JSON.stringify({ type: 'ready' }));
    events.push(ws);
  });

  const client = new BackendClient({ api_base: f.agentsBase, token: 'tok' });
  let reloads = 0;
  const refresh = async () => {
    reloads++;
    registry.applyRoster(await client.listAgents());
  };
  const registry = new LifecycleRegistry({
    backend: lifecycleBackend(client), refreshRoster: () => void refresh(), raiseIssue: () => {}, clearIssue: () => {},
  });
  const stop = new AbortController();
  cleanups.push(() => stop.abort());
  let ready!: () => void;
  const isReady = new Promise<void>((r) => (ready = r));
  void subscribeAgentEvents((s) => client.eventsToken(s), { ready, frame: () => void refresh(), failure: () => {} }, stop.signal, Socket);
  await isReady;

  const { controller, release } = registry.acquire('a1');
  cleanups.push(release);
  await refresh();
  expect(controller.state).toMatchObject({ name: 'Stable', observed: 'STOPPED' });
  const settled = new Promise<void>((resolve) => controller.subscribe(() => controller.state.name === 'Stable' && resolve()));
  expect(controller.request({ kind: 'start' })).toBe(true);
  await f.waitForRequests('/agents/deployments/a1/start', 1);
  await expect.poll(() => controller.state.name).toBe('Settling');
  // Roster reloads that still show the agent starting keep it busy.
  state = 'STARTING';
  events[0].send(JSON.stringify({ type: 'deployment.transition', agent_id: 'a1', state: 'STARTING' }));
  const before = reloads;
  await expect.poll(() => reloads).toBeGreaterThan(before);
  await expect.poll(() => controller.state.observed).toBe('STARTING');
  expect(controller.busy).toBe(true);
  state = 'RUNNING';
  events[0].send(JSON.stringify({ type: 'deployment.transition', agent_id: 'a1', state: 'RUNNING' }));
  await settled;
  expect(controller.state).toMatchObject({ name: 'Stable', observed: 'RUNNING' });
  expect(controller.ready).toBe(true);
  const starts = f.requestsTo('/agents/deployments/a1/start');
  expect(starts.map((r: { method: string; headers: { authorization: string } }) => [r.method, r.headers.authorization])).toEqual([['POST', 'Bearer tok']]);
});

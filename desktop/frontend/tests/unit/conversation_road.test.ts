// The conversation over the real road: the fake backend bridges `/ws/acp` to a built vrell-acp in
// WebSocket mode, whose worker is an SDK agent.
import { existsSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
// @ts-expect-error plain JavaScript fake
import { startAcpRoad } from '../../../../tests/support/acp_road.mjs';
import { AcpPool } from '../../src/api/acp_pool';
import { BackendClient } from '../../src/api/client';
import { mapAgent } from '../../src/api/agents';
import { backgroundTurns, ConversationController, DELIVERY_UNCERTAIN, NOTICES } from '../../src/conversation/controller';
import { conversationDeps } from '../../src/conversation/deps';

const bin = `${process.env.VRELL_BIN_DIR ?? ''}/vrell-acp`;
const Socket = WebSocket as unknown as new (url: string) => globalThis.WebSocket;
const cleanups: Array<() => unknown> = [];
afterEach(async () => {
  for (const c of cleanups.splice(0).reverse()) await c();
  backgroundTurns.clear();
});

type Road = {
  initialize: Array<Record<string, any>>; setups: Array<Record<string, any>>; rows: unknown[]; native: Map<string, string>;
  workerLog(): Array<Record<string, any>>; output(): string; close(): Promise<void>; cwd: string;
};

async function setup(storage = new Map<string, string>()) {
  const fake = await startFakeProductBackend();
  cleanups.push(() => fake.close());
  const road: Road = await startAcpRoad(fake, { bin });
  cleanups.push(() => road.close());
  const client = new BackendClient({ api_base: fake.agentsBase, token: 'tok' });
  const pool = new AcpPool({ acpUrl: `${fake.wsOrigin}/ws/acp`, token: 'tok', version: '0.14.0', Socket });
  cleanups.push(() => pool.closeAll());
  const store = { get: (k: string) => storage.get(k) ?? null, set: (k: string, v: string) => void storage.set(k, v), remove: (k: string) => void storage.delete(k) };
  const open = () => {
    const c = new ConversationController(mapAgent({ id: 'a1', name: 'A', state: 'RUNNING', runtime: 'codex' }), conversationDeps(client, pool, store));
    cleanups.push(() => c.close());
    return c;
  };
  return { fake, road, pool, storage, open };
}
const until = (c: ConversationController, done: () => boolean) => new Promise<void>((resolve) => {
  if (done()) return resolve();
  const stop = c.subscribe(() => {
    if (done()) {
      stop();
      resolve();
    }
  });
});
const texts = (c: ConversationController) => c.messages.map((m) => `${m.role}:${m.text}`);
const prompts = (road: Road) => road.workerLog().filter((l) => l.method === 'session/prompt').map((l) => l.text);

describe.skipIf(!existsSync(bin))('conversation through vrell-acp', () => {
  it('streams a reply, relays a permission, and resumes the stored session after a reload', async () => {
    const t = await setup();
    const c = t.open();
    const grown: string[] = [];
    c.subscribe(() => {
      const reply = c.messages.find((m) => m.role === 'assistant');
      if (reply && grown.at(-1) !== reply.text) grown.push(reply.text);
    });
    await c.send('hello');
    expect(c.messages.at(-1)).toMatchObject({ text: 'Hello there', status: 'completed' });
    expect(grown).toEqual(['Hel', 'Hello ', 'Hello there']);
    expect(t.road.initialize[0]).toMatchObject({
      clientInfo: { name: 'quellan-desktop-ng' }, clientCapabilities: { session: { compaction: {} }, elicitation: { form: {} } },
    });
    const session = t.storage.get('acp-session:a1')!;
    expect(session).toMatch(/^[0-9a-f-]{36}$/);
    expect(t.road.setups).toEqual([{ sessionId: session, nativeSessionId: null }]);

    const sent = c.send('touch');
    await until(c, () => c.approvals.length === 1);
    expect(c.approvals[0].title).toBe('touch a file');
    c.approvals[0].respond('yes');
    await sent;
    expect(t.road.workerLog().find((l) => l.method === 'permission-answer')?.answer).toEqual({ outcome: { outcome: 'selected', optionId: 'yes' } });

    c.close();
    t.pool.closeAll();
    const again = t.open();
    await until(again, () => again.messages.length === 4);
    expect(texts(again)).toEqual(['user:hello', 'assistant:Hello there', 'user:touch', 'assistant:{"outcome":{"outcome":"selected","optionId":"yes"}}']);
    await again.send('hello');
    expect(t.road.setups.at(-1)).toEqual({ sessionId: session, nativeSessionId: t.road.native.get(session) });
    expect(t.road.workerLog().filter((l) => l.method === 'session/resume').map((l) => l.sessionId)).toEqual([t.road.native.get(session)]);
    expect(again.messages.at(-1)).toMatchObject({ text: 'Hello there', status: 'completed' });
  }, 60_000);

  it('a stored session the backend does not know (404) starts a new one', async () => {
    const t = await setup(new Map([['acp-session:a1', '0d5f3b1e-8c2a-4f6e-b9d7-000000000000']]));
    const c = t.open();
    await c.send('hello');
    expect(t.road.setups).toHaveLength(1);
    expect(t.road.setups[0].nativeSessionId).toBeNull();
    expect(t.storage.get('acp-session:a1')).toBe(t.road.setups[0].sessionId);
  }, 60_000);

  it('dropped before any update: delivery uncertain, and the worker saw the prompt once', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('drop-before');
    expect(c.messages.at(-1)).toMatchObject({ error: true, text: DELIVERY_UNCERTAIN });
    await c.retry();
    expect(prompts(t.road)).toEqual(['drop-before']);
  }, 60_000);

  it('dropped after the first update: connection-lost until history shows the turn done', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('drop-after');
    expect(c.noticeText).toBe(NOTICES['connection-lost']);
    await expect.poll(() => (t.road.rows.at(-1) as { acp?: unknown })?.acp, { timeout: 20_000 }).toEqual({ stopReason: 'end_turn' });
    await c.loadHistory();
    expect(c.notice).toBeNull();
    expect(texts(c)).toEqual(['user:drop-after', 'assistant:working done']);
  }, 60_000);

  it('Stop on a stalled turn reaches the agent', async () => {
    const t = await setup();
    const c = t.open();
    const sent = c.send('stall');
    await expect.poll(() => prompts(t.road), { timeout: 20_000 }).toEqual(['stall']);
    await c.cancel();
    await sent;
    await expect.poll(() => t.road.workerLog().some((l) => l.method === 'session/cancel'), { timeout: 20_000 }).toBe(true);
  }, 60_000);
});

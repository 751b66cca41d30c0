// The conversation's session state against the fake backend and its SDK agent: settings inherited
// from the previous session, native modes, receipts, reactions, search navigation, artifact
// references and read-aloud through its interface.
import { afterEach, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
// @ts-expect-error plain JavaScript fake
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { AcpPool } from '../../src/api/acp_pool';
import { BackendClient } from '../../src/api/client';
import { mapAgent } from '../../src/api/agents';
import {
  backgroundTurns, ConversationController, NATIVE_MODE_GONE, REACTIONS_UNAVAILABLE, SEARCH_HIT_UNAVAILABLE, type ConversationDeps,
} from '../../src/conversation/controller';
import { conversationDeps } from '../../src/conversation/deps';
import type { ReadAloud } from '../../src/voice/read_aloud';
import { notifyAgent, type NotifierEnv } from '../../src/conversation/notify';
import { artifactReference, receiptFor, receiptsOf, sessionSettings } from '../../src/conversation/session_state';

const Socket = WebSocket as unknown as new (url: string) => globalThis.WebSocket;
const cleanups: Array<() => unknown> = [];
afterEach(async () => {
  for (const c of cleanups.splice(0).reverse()) await c();
  backgroundTurns.clear();
});

type Log = Array<Record<string, any>>;
async function setup() {
  const fake = await startFakeProductBackend();
  cleanups.push(() => fake.close());
  const agent: { log: Log; rows: Log; sockets: unknown[] } = serveAcpAgent(fake);
  const client = new BackendClient({ api_base: fake.agentsBase, token: 'tok' });
  const pool = new AcpPool({ acpUrl: `${fake.wsOrigin}/ws/acp`, token: 'tok', version: '0.14.0', Socket });
  cleanups.push(() => pool.closeAll());
  const storage = new Map<string, string>();
  const store = { get: (k: string) => storage.get(k) ?? null, set: (k: string, v: string) => void storage.set(k, v), remove: (k: string) => void storage.delete(k) };
  const open = (extra: Partial<ConversationDeps> = {}) => {
    const c = new ConversationController(mapAgent({ id: 'a1', name: 'A', state: 'RUNNING', runtime: 'codex' }),
      { ...conversationDeps(client, pool, store), ...extra });
    cleanups.push(() => c.close());
    return c;
  };
  return { fake, agent, storage, open };
}

const calls = (log: Log, ...names: string[]) => log.filter((l) => names.includes(l.method)).map((l) => [l.method, l.value ?? l.modeId ?? null]);
const until = (c: ConversationController, done: () => boolean) => new Promise<void>((resolve) => {
  if (done()) return resolve();
  const stop = c.subscribe(() => {
    if (done()) {
      stop();
      resolve();
    }
  });
});

describe('previous session settings and native modes', () => {
  it('a fresh session takes the model, then the mode, of the agent\'s most recent session', async () => {
    const t = await setup();
    t.fake.answer('/agents/sessions', { body: { items: [{ id: 'old-1' }], has_more: false } });
    t.fake.answer('/agents/sessions/old-1', { body: { id: 'old-1', config_options: [{ id: 'model', currentValue: 'm2' }], current_mode_id: 'code' } });
    const c = t.open();
    await c.send('hello');
    expect(calls(t.agent.log, 'session/new', 'session/set_config_option', 'session/set_mode', 'session/prompt'))
      .toEqual([['session/new', null], ['session/set_config_option', 'm2'], ['session/set_mode', 'code'], ['session/prompt', null]]);
    expect(t.agent.log.find((l) => l.method === 'session/prompt')).toMatchObject({ model: 'm2', mode: 'code' });
    expect(t.fake.requestsTo('/agents/sessions')[0].query).toBe('?agent_id=a1&limit=1');
  });

  it.each([
    ['a value no longer advertised', { config_options: [{ id: 'model', currentValue: 'gone' }], current_mode_id: 'nowhere' }, []],
    ['the values already in effect', { config: { model: 'm1', mode: 'ask' } }, []],
  ])('nothing is inherited for %s', async (_, record, expected) => {
    const t = await setup();
    t.fake.answer('/agents/sessions', { body: { items: [{ id: 'old-1' }] } });
    t.fake.answer('/agents/sessions/old-1', { body: { id: 'old-1', ...record } });
    const c = t.open();
    await c.send('hello');
    expect(calls(t.agent.log, 'session/set_config_option', 'session/set_mode')).toEqual(expected);
  });

  it('a model the user chose wins over the inherited one; a failed read says "Previous settings:" and the session still starts', async () => {
    const t = await setup();
    t.fake.answer('/agents/sessions', { status: 400, body: { detail: 'no catalogue' } });
    const c = t.open();
    c.chooseOption('model', 'm2');
    await c.send('hello');
    expect(c.messages[0]).toMatchObject({ error: true });
    expect(c.messages[0].text).toMatch(/^Previous settings: .*no catalogue$/);
    expect(t.agent.log.find((l) => l.method === 'session/prompt')).toMatchObject({ model: 'm2', mode: 'ask' });
  });

  it('a native mode chosen before sending is set first; one no longer offered is refused and nothing is sent', async () => {
    const t = await setup();
    const c = t.open();
    expect(await c.connect()).toBe(true);
    expect(c.modes?.availableModes.map((m) => m.id)).toEqual(['ask', 'code']);
    c.chooseMode('code');
    await c.send('hello');
    expect(calls(t.agent.log, 'session/set_mode', 'session/prompt')).toEqual([['session/set_mode', 'code'], ['session/prompt', null]]);
    expect(c.modes?.currentModeId).toBe('code');
    c.chooseMode('plan');
    await c.send('again');
    expect(c.messages.at(-1)).toMatchObject({ error: true, text: NATIVE_MODE_GONE });
    expect(t.agent.log.filter((l) => l.method === 'session/prompt')).toHaveLength(1);
  });
});

describe('receipts, reactions and search navigation', () => {
  it('receipts of the session state mark user messages delivered or seen; an older head sequence does not win', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello');
    const user = () => c.messages.find((m) => m.role === 'user')!;
    expect(user().messageId).toBe('m-1');
    const receipt = (head: number, row: Record<string, string>) => ({ receipts: { head_seq: head, rows: [{ role: 'user', message_id: 'm-1', ...row }] } });
    t.fake.routeSession('native-1', { record: receipt(4, { delivered_at: '2026-01-01T00:00:01Z' }) });
    await c.refreshSessionState();
    expect(user()).toMatchObject({ receipt: 'delivered', receiptAt: '2026-01-01T00:00:01Z', receiptHeadSeq: 4 });
    t.fake.routeSession('native-1', { record: receipt(5, { delivered_at: '2026-01-01T00:00:01Z', completed_at: '2026-01-01T00:00:03Z' }) });
    await c.refreshSessionState();
    expect(user()).toMatchObject({ receipt: 'seen', receiptAt: '2026-01-01T00:00:03Z', receiptHeadSeq: 5 });
    t.fake.routeSession('native-1', { record: receipt(3, { delivered_at: '2026-01-01T00:00:01Z' }) });
    await c.refreshSessionState();
    expect(user()).toMatchObject({ receipt: 'seen', receiptHeadSeq: 5 });
    // History reread keeps them.
    await c.loadHistory();
    expect(c.messages.find((m) => m.role === 'user')).toMatchObject({ provenance: 'replayed', receipt: 'seen' });
  });

  it('a reactions event patches its message only for this agent and session; a reset rereads history, or says it cannot', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello');
    await c.loadHistory();
    const frame = { type: 'addReaction', agent_id: 'a1', session_id: 'native-1', message_id: 'm-1', seq: 1, meta: { reactions: { '👍': ['u1'] } } };
    expect(c.applyReaction({ ...frame, session_id: 'other' })).toBe(false);
    expect(c.applyReaction({ ...frame, agent_id: 'a2' })).toBe(false);
    expect(c.applyReaction(frame)).toBe(true);
    expect(c.messages[0].meta).toEqual({ reactions: { '👍': ['u1'] } });
    t.agent.rows[0].meta = { reactions: { '🎉': ['u2'] } };
    await c.resetReactions();
    expect(c.messages[0].meta).toEqual({ reactions: { '🎉': ['u2'] } });
    t.fake.routeSession('native-1', { failures: 1 });
    await c.resetReactions();
    expect(c.historyNotice).toEqual({ kind: 'error', text: REACTIONS_UNAVAILABLE });
  });

  it('a search hit is brought into view by loading older pages; one before the transcript starts is unavailable', async () => {
    const t = await setup();
    const c = t.open();
    expect(await c.connect()).toBe(true);
    for (let i = 1; i <= 140; i++) {
      t.agent.rows.push({ session_id: 'native-1', seq: i, role: 'user', acp: { method: 'session/prompt', params: { prompt: [{ type: 'text', text: `q${i}` }] } } });
    }
    await c.loadHistory();
    expect(c.messages[0].text).toBe('q41');
    const reads = t.fake.requestsTo('/agents/sessions/native-1/messages').length;
    const id = await c.navigateHistory(12);
    expect(c.messages.find((m) => m.id === id)?.text).toBe('q12');
    // Two older pages of 25 reached seq 12 (41 → 16 → 1).
    expect(t.fake.requestsTo('/agents/sessions/native-1/messages').slice(reads).map((r: { query: string }) => r.query))
      .toEqual(['?cursor=41&limit=25', '?cursor=16&limit=25']);
    expect(await c.navigateHistory(90)).toBe('seq-90');
    expect(await c.navigateHistory(0)).toBeNull();
    expect(c.historyNotice?.text).toBe(SEARCH_HIT_UNAVAILABLE);
  });
});

describe('artifact references', () => {
  const base = 'https://api.example.test/agents';
  const uuid = '0f8fad5b-d9cb-469f-a165-70867728950e';
  it.each([
    [`${base}/sessions/s1/artifacts/${uuid}/revisions/1`, { sessionId: 's1', artifactId: uuid, rev: 1 }],
    [`${base}/sessions/s1/artifacts/${uuid}/revisions/2`, null],
    [`${base}/sessions/s1/artifacts/not-a-uuid/revisions/1`, null],
    [`${base}/sessions/s1/artifacts/${uuid}/revisions/1/x`, null],
    [`https://elsewhere.test/agents/sessions/s1/artifacts/${uuid}/revisions/1`, null],
    [`see ${base}/sessions/s1/artifacts/${uuid}/revisions/1`, null],
  ])('%s', (line, expected) => {
    const ref = artifactReference(line, base);
    if (expected) expect(ref).toMatchObject(expected);
    else expect(ref).toBeNull();
  });

  it('only https agents bases name artifacts', () => {
    expect(artifactReference(`http://api.example.test/agents/sessions/s1/artifacts/${uuid}/revisions/1`, 'http://api.example.test/agents')).toBeNull();
  });

  it('a completed tool call naming a revision rereads history once the reference resolves (its card shows); a reply line naming one carries it', async () => {
    const t = await setup();
    const resolved: unknown[] = [];
    const cards: unknown[] = [];
    const revision = (ref: { sessionId: string; artifactId: string; rev: number }) => ({ sessionId: ref.sessionId, artifactId: ref.artifactId, rev: ref.rev, artifact: { v: 1, data: {} } });
    const c = t.open({ agentsBase: base, resolveArtifact: async (ref) => (resolved.push(ref), revision(ref)) });
    c.onArtifact = (body) => void cards.push(body);
    await c.send(`publish ${base}/sessions/native-1/artifacts/${uuid}/revisions/1`);
    await until(c, () => resolved.length === 1);
    expect(resolved).toEqual([{ sessionId: 'native-1', artifactId: uuid, rev: 1, uri: `${base}/sessions/native-1/artifacts/${uuid}/revisions/1` }]);
    await vi.waitFor(() => expect(cards).toEqual([revision(resolved[0] as never)]));
    // Mounting read history once; the resolved reference reads it again.
    await vi.waitFor(() => expect(t.fake.requestsTo('/agents/sessions/native-1/messages').length).toBe(2), { timeout: 20_000 });
    t.agent.rows.push({ session_id: 'native-1', seq: 99, role: 'assistant', acp: { method: 'session/update', params: { update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `Here:\n${base}/sessions/native-1/artifacts/${uuid}/revisions/1` } } } } });
    await c.loadHistory();
    expect(c.messages.at(-1)?.artifact).toMatchObject({ artifactId: uuid, rev: 1 });
  });
});

describe('read-aloud', () => {
  function recorder(unlock = true) {
    const calls: string[] = [];
    const voice: ReadAloud = {
      beginTurn: () => void calls.push('begin'),
      chunk: (text) => (calls.push(`chunk:${text}`), true),
      finishTurn: () => void calls.push('finish'),
      stop: () => void calls.push('stop'),
      unlock: async () => (calls.push('unlock'), unlock),
      speak: async (text) => void calls.push(`speak:${text}`),
    };
    return { calls, voice };
  }

  it('a reply is spoken chunk by chunk and finished at end_turn; its row is marked generating', async () => {
    const t = await setup();
    const { calls, voice } = recorder();
    const c = t.open({ readAloud: voice });
    await c.send('hello');
    expect(calls).toEqual(['begin', 'chunk:Hel', 'chunk:lo ', 'chunk:there', 'finish']);
    expect(c.messages.at(-1)).toMatchObject({ text: 'Hello there', audioStatus: 'generating' });
  });

  it('with read-aloud off nothing is spoken; a cancelled turn stops the audio', async () => {
    const t = await setup();
    const off = recorder();
    await t.open({ readAloud: off.voice, readAloudOn: false }).send('hello');
    expect(off.calls).toEqual([]);
    const on = recorder();
    const c = t.open({ readAloud: on.voice });
    const sent = c.send('stall');
    const stalled = () => t.agent.log.some((l) => l.method === 'session/prompt' && l.prompt.some((b: { text?: string }) => b.text === 'stall'));
    for (let i = 0; !stalled(); i++) {
      if (i > 2000) throw new Error('the prompt never reached the agent');
      await new Promise((r) => setTimeout(r, 10));
    }
    await c.cancel();
    await sent;
    expect(on.calls.at(-1)).toBe('stop');
  });

  it('replay stops current audio, unlocks, plays and ends replayable; a refused unlock leaves it replayable', async () => {
    const t = await setup();
    const { calls, voice } = recorder();
    const c = t.open({ readAloud: voice, readAloudOn: false });
    await c.send('hello');
    const id = c.messages.at(-1)!.id;
    const seen: Array<string | undefined> = [];
    c.subscribe(() => seen.at(-1) !== c.messages.find((m) => m.id === id)?.audioStatus && seen.push(c.messages.find((m) => m.id === id)?.audioStatus));
    await c.replayAudio(id);
    expect(calls).toEqual(['stop', 'unlock', 'speak:Hello there']);
    expect(seen).toEqual(['playing', 'replayable']);
    const refused = recorder(false);
    const d = t.open({ readAloud: refused.voice, readAloudOn: false });
    await d.send('hello');
    await d.replayAudio(d.messages.at(-1)!.id);
    expect(refused.calls).toEqual(['stop', 'unlock']);
    expect(d.messages.at(-1)?.audioStatus).toBe('replayable');
  });

  it('a spoken reply stays generating, and a replay playing, until the 250 ms check finds nothing spoken', async () => {
    const t = await setup();
    let speaking = true;
    const { voice } = recorder();
    const c = t.open({ readAloud: { ...voice, active: () => speaking } });
    await c.send('hello');
    const id = c.messages.at(-1)!.id;
    const status = () => c.messages.find((m) => m.id === id)?.audioStatus;
    await new Promise((r) => setTimeout(r, 600));
    expect(status()).toBe('generating');
    speaking = false;
    await until(c, () => status() === 'replayable');
    speaking = true;
    await c.replayAudio(id);
    await new Promise((r) => setTimeout(r, 600));
    expect(status()).toBe('playing');
    speaking = false;
    await until(c, () => status() === 'replayable');
  });
});

describe('session state records', () => {
  it('receipts and settings are read from their record shapes', () => {
    const receipts = receiptsOf({ receipts: { head_seq: 7, rows: [{ role: 'user', message_id: 'm', delivered_at: 't1' }, { role: 'user' }] } })!;
    expect(receipts.rows).toHaveLength(1);
    expect(receiptFor(receipts, 'm')).toEqual({ receipt: 'delivered', receiptAt: 't1' });
    expect(receiptFor(receipts, 'other')).toBeNull();
    expect(receiptsOf({})).toBeNull();
    expect(sessionSettings({ configOptions: [{ id: 'model', currentValue: 'x' }, { id: 'mode', currentValue: true }] })).toEqual({ model: 'x', mode: true });
    expect(sessionSettings({ modes: { currentModeId: 'code' } })).toEqual({ mode: 'code' });
    expect(sessionSettings(null)).toEqual({});
  });
});

describe('notifications', () => {
  it('a completed reply and an approval request are offered as notifications; a stopped turn is not', async () => {
    const t = await setup();
    const seen: string[] = [];
    const c = t.open({ notify: (kind, text) => void seen.push(`${kind}:${text}`) });
    await c.send('hello');
    const turn = c.send('touch');
    await until(c, () => c.approvals.length === 1);
    c.approvals[0].respond('yes');
    await turn;
    const stalled = c.send('stall');
    await until(c, () => c.busy && t.agent.log.some((l) => l.method === 'session/prompt' && l.prompt[0].text === 'stall'));
    await c.cancel();
    await stalled;
    expect(seen.slice(0, 2)).toEqual(['replied:Hello there', 'approval:touch a file']);
    expect(seen.filter((s) => s.startsWith('replied:')).length).toBe(2);
  });

  const env = (over: Partial<NotifierEnv> & { stored?: string | null } = {}) => {
    const shown: string[] = [];
    const e: NotifierEnv = {
      setting: () => (over.stored === undefined ? null : over.stored),
      focused: over.focused ?? (async () => false),
      permitted: over.permitted ?? (async () => true),
      show: (title, body) => void shown.push(`${title}|${body}`),
    };
    return { e, shown };
  };
  const long = Array.from({ length: 40 }, (_, i) => `w${i}`).join(' ');
  it.each<[string, Parameters<typeof env>[0], 'replied' | 'approval', string, string[]]>([
    ['shown in the background, cleaned for speech', {}, 'replied', '**Done**: see `x.ts`', ['Ada replied|Done: see x.ts']],
    ['an approval', {}, 'approval', 'touch a file', ['Ada needs your approval|touch a file']],
    ['the body cut to 32 words', {}, 'replied', long, [`Ada replied|${long.split(' ').slice(0, 32).join(' ')}`]],
    ['switch on when absent, off with 0', { stored: '0' }, 'replied', 'hi there', []],
    ['switch on with 1', { stored: '1' }, 'replied', 'hi there', ['Ada replied|hi there']],
    ['a focused window', { focused: async () => true }, 'replied', 'hi there', []],
    ['no permission', { permitted: async () => false }, 'replied', 'hi there', []],
    ['an empty body', {}, 'replied', '```\ncode only\n```', []],
  ])('%s', async (_, over, kind, text, shown) => {
    const { e, shown: got } = env(over);
    await notifyAgent(e, { id: 'a1', name: 'Ada' }, kind, text);
    expect(got).toEqual(shown);
  });
});

describe('tool modes', () => {
  it('chosen before the session exists it is set right after session/new; later ones are posted; a failure is shown', async () => {
    const t = await setup();
    const c = t.open();
    await c.setToolMode('auto');
    expect(c.pendingToolMode).toBe('auto');
    expect(t.fake.requests.filter((r: { method: string }) => r.method === 'POST').length).toBe(0);
    await c.send('hello');
    const posts = () => t.fake.requests.filter((r: { method: string; path: string }) => r.method === 'POST' && r.path === '/agents/sessions/native-1')
      .map((r: { body: Buffer }) => JSON.parse(r.body.toString()));
    expect(posts()).toEqual([{ mode: 'auto' }]);
    expect(c.toolMode).toBe('auto');
    const saving = c.setToolMode('none');
    expect(c.savingToolMode).toBe(true);
    await saving;
    expect([c.toolMode, c.savingToolMode, posts()]).toEqual(['none', false, [{ mode: 'auto' }, { mode: 'none' }]]);
    t.fake.answer('/agents/sessions/native-1', { status: 500, body: { detail: 'mode store down' } });
    await c.setToolMode('ask');
    expect(c.toolMode).toBe('none');
    expect(c.messages.at(-1)).toMatchObject({ error: true });
    expect(c.messages.at(-1)!.text).toMatch(/^Tools mode: /);
  });
});

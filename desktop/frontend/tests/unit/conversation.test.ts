// The conversation controller against the fake backend, with an ACP SDK agent behind `/ws/acp`.
import { afterEach, describe, expect, it, vi } from 'vitest';
import WebSocket from 'ws';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
// @ts-expect-error plain JavaScript fake
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { AcpPool } from '../../src/api/acp_pool';
import { BackendClient } from '../../src/api/client';
import { mapAgent } from '../../src/api/agents';
import { mergeTranscript } from '../../src/conversation/history';
import type { Message } from '../../src/conversation/types';
import { backgroundTurns, ConversationController, DELIVERY_UNCERTAIN, NOTICES, PARTIAL_HISTORY, PAGINATION_STUCK } from '../../src/conversation/controller';
import { conversationDeps } from '../../src/conversation/deps';
import { checkForm, formFields } from '../../src/conversation/forms';

const Socket = WebSocket as unknown as new (url: string) => globalThis.WebSocket;
const cleanups: Array<() => unknown> = [];
afterEach(async () => {
  vi.useRealTimers();
  for (const c of cleanups.splice(0).reverse()) await c();
  backgroundTurns.clear();
});

type Agent = {
  log: Array<Record<string, any>>; rows: Array<Record<string, any>>; initialize: Array<Record<string, any>>; sockets: unknown[];
  finishDropped: (() => void) | null; initializeGate: Promise<void> | null;
};

async function setup(storage = new Map<string, string>()) {
  const fake = await startFakeProductBackend();
  cleanups.push(() => fake.close());
  const agent: Agent = serveAcpAgent(fake);
  const client = new BackendClient({ api_base: fake.agentsBase, token: 'tok' });
  const pool = new AcpPool({ acpUrl: `${fake.wsOrigin}/ws/acp`, token: 'tok', version: '0.14.0', Socket });
  cleanups.push(() => pool.closeAll());
  const store = { get: (k: string) => storage.get(k) ?? null, set: (k: string, v: string) => void storage.set(k, v), remove: (k: string) => void storage.delete(k) };
  const open = () => {
    const c = new ConversationController(mapAgent({ id: 'a1', name: 'A', state: 'RUNNING', runtime: 'codex' }), conversationDeps(client, pool, store));
    cleanups.push(() => c.close());
    return c;
  };
  return { fake, agent, pool, storage, open };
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
const methodsOf = (a: Agent) => a.log.map((l) => l.method);
// Polls on the event loop's check phase, which fake timers leave alone (vi.waitFor would move them).
async function settled(check: () => boolean, limit = 20_000) {
  for (let i = 0; !check(); i++) {
    if (i > limit) throw new Error('condition never held');
    await new Promise((r) => setImmediate(r));
  }
}

describe('conversation', () => {
  it('connects, creates a session, streams a reply and keeps it through a reload', async () => {
    const t = await setup();
    const c = t.open();
    const stages: string[] = [];
    c.subscribe(() => c.stageLabel && stages.at(-1) !== c.stageLabel && stages.push(c.stageLabel));
    const chunks: string[] = [];
    c.subscribe(() => {
      const reply = c.messages.find((m) => m.role === 'assistant');
      if (reply && chunks.at(-1) !== reply.text) chunks.push(reply.text);
    });
    await c.send('hello');
    expect(stages.slice(0, 3)).toEqual(['Connecting and initializing ACP', 'Resolving the runtime working directory', 'Creating the session']);
    expect(chunks).toEqual(['Hel', 'Hello ', 'Hello there']);
    expect(c.messages.at(-1)).toMatchObject({ role: 'assistant', text: 'Hello there', status: 'completed' });
    expect(t.agent.initialize[0]).toMatchObject({
      clientInfo: { name: 'quellan-desktop-ng' }, clientCapabilities: { session: { compaction: {} }, elicitation: { form: {} } },
    });
    expect(t.agent.log.find((l) => l.method === 'session/new')?.cwd).toBe('/work/agent');
    expect(t.storage.get('acp-session:a1')).toBe('native-1');

    // Reopened: the transcript comes from history, and the stored session resumes.
    c.close();
    t.pool.closeAll();
    const again = t.open();
    await until(again, () => again.messages.length === 2);
    expect(texts(again)).toEqual(['user:hello', 'assistant:Hello there']);
    await again.send('hello');
    expect(t.agent.log.filter((l) => l.method === 'session/resume')).toEqual([{ method: 'session/resume', sessionId: 'native-1', cwd: '/work/agent' }]);
    expect(methodsOf(t.agent).filter((m) => m === 'session/new')).toHaveLength(1);
  });

  it('a stored session the backend no longer knows starts a new one', async () => {
    const t = await setup(new Map([['acp-session:a1', 'gone']]));
    t.fake.answer('/agents/sessions/gone/setup', { status: 404, body: { detail: 'Session not found' } });
    t.fake.answer('/agents/sessions/gone/messages', { status: 404, body: { detail: 'Session not found' } });
    const c = t.open();
    await c.send('hello');
    expect(methodsOf(t.agent)).toContain('session/new');
    expect(t.storage.get('acp-session:a1')).toBe('native-1');
  });

  it('an approval: an option not offered is ignored, Allow reaches the agent', async () => {
    const t = await setup();
    const c = t.open();
    const sent = c.send('touch');
    await until(c, () => c.approvals.length === 1);
    expect(c.approvals[0]).toMatchObject({ title: 'touch a file', options: [{ optionId: 'yes', name: 'Allow' }, { optionId: 'no', name: 'Reject' }] });
    c.approvals[0].respond('maybe');
    expect(c.approvals).toHaveLength(1);
    c.approvals[0].respond('yes');
    await sent;
    expect(t.agent.log.find((l) => l.method === 'permission-answer')?.answer).toEqual({ outcome: { outcome: 'selected', optionId: 'yes' } });
  });

  it.each([
    ['accept', { name: 'Ada', age: 36 }, { action: 'accept', content: { name: 'Ada', age: 36 } }],
    ['decline', undefined, { action: 'decline' }],
    ['cancel', undefined, { action: 'cancel' }],
  ] as const)('a form answered %s reaches the agent; bad fields send nothing', async (action, values, expected) => {
    const t = await setup();
    const c = t.open();
    const sent = c.send('form');
    await until(c, () => c.elicitations.length === 1);
    const form = c.elicitations[0];
    expect(form.fields.map((f) => [f.key, f.title, f.required])).toEqual([['name', 'Name', true], ['age', 'Age', false]]);
    expect(form.respond('accept', { age: 3 })).toBe(false);
    expect(c.elicitations[0].error).toBe('Name is required.');
    expect(form.respond('accept', { name: 'x', age: -1 })).toBe(false);
    expect(c.elicitations[0].error).toBe('Check Age.');
    expect(t.agent.log.some((l) => l.method === 'elicitation-answer')).toBe(false);
    form.respond(action, values);
    await sent;
    expect(t.agent.log.find((l) => l.method === 'elicitation-answer')?.answer).toEqual(expected);
  });

  it('Stop answers an approval cancelled and sends session/cancel', async () => {
    const t = await setup();
    const c = t.open();
    const sent = c.send('touch');
    await until(c, () => c.approvals.length === 1);
    await c.cancel();
    await sent;
    expect(t.agent.log.find((l) => l.method === 'permission-answer')?.answer).toEqual({ outcome: { outcome: 'cancelled' } });
    expect(methodsOf(t.agent)).toContain('session/cancel');
    expect(c.approvals).toEqual([]);
  });

  it('Stop answers a form cancel', async () => {
    const t = await setup();
    const c = t.open();
    const sent = c.send('form');
    await until(c, () => c.elicitations.length === 1);
    await c.cancel();
    await sent;
    expect(t.agent.log.find((l) => l.method === 'elicitation-answer')?.answer).toEqual({ action: 'cancel' });
    expect(methodsOf(t.agent)).toContain('session/cancel');
  });

  it('a model chosen before sending is set before the prompt; one no longer advertised is refused', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello');
    c.chooseOption('model', 'm2');
    await c.send('hello');
    const log = t.agent.log.filter((l) => l.method === 'session/set_config_option' || l.method === 'session/prompt');
    expect(log.map((l) => [l.method, l.value ?? l.model])).toEqual([['session/prompt', 'm1'], ['session/set_config_option', 'm2'], ['session/prompt', 'm2']]);
    c.chooseOption('model', 'm9');
    await c.send('hello');
    expect(c.messages.at(-1)).toMatchObject({ error: true, text: 'Model: selected value is no longer advertised' });
    expect(t.agent.log.filter((l) => l.method === 'session/prompt')).toHaveLength(2);
  });

  it('Stop before the prompt went out drops the turn', async () => {
    const t = await setup();
    let release!: () => void;
    t.agent.initializeGate = new Promise<void>((resolve) => { release = resolve; });
    const c = t.open();
    const sent = c.send('hello');
    await c.cancel();
    release();
    await sent;
    expect(c.connected).toBe(true);
    expect(t.agent.log.filter((l) => l.method === 'session/prompt')).toHaveLength(0);
    expect(c.busy).toBe(false);
  });

  it('a usage update reads as a context note', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('usage');
    expect(c.messages.some((m) => m.note && m.text === 'Context 150k of 100k tokens (150%)')).toBe(true);
  });

  it('dropped after the first update: connection-lost, cleared once history shows the turn done', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('drop-after');
    expect(c.noticeText).toBe(NOTICES['connection-lost']);
    expect(backgroundTurns.size).toBe(1);
    t.agent.finishDropped!();
    await vi.waitFor(() => expect(t.agent.rows.at(-1)?.acp).toEqual({ stopReason: 'end_turn' }), { timeout: 20_000 });
    await c.loadHistory();
    expect(c.notice).toBeNull();
    expect(backgroundTurns.size).toBe(0);
    expect(texts(c)).toEqual(['user:drop-after', 'assistant:working done']);
  });

  it('an idle conversation whose transport drops shows Reconnecting…, resumes its session and rereads history', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello');
    const reads = t.fake.requestsTo('/agents/sessions/native-1/messages').length;
    const notices: Array<string | null> = [c.notice];
    c.subscribe(() => notices.at(-1) !== c.notice && notices.push(c.notice));
    (t.agent.sockets[0] as { close(code: number, reason: string): void }).close(4000, 'dropped');
    await until(c, () => c.notice === 'reconnecting');
    expect(c.noticeText).toBe('Reconnecting…');
    await until(c, () => c.connected && c.mount === 'MOUNTED' && c.notice === null);
    expect(notices).toEqual([null, 'reconnecting', null]);
    expect(t.agent.sockets).toHaveLength(2);
    expect(t.agent.log.filter((l) => l.method === 'session/resume').map((l) => l.sessionId)).toEqual(['native-1']);
    await settled(() => t.fake.requestsTo('/agents/sessions/native-1/messages').length > reads);
    // Nothing was resent.
    expect(t.agent.log.filter((l) => l.method === 'session/prompt')).toHaveLength(1);
    expect(texts(c)).toEqual(['user:hello', 'assistant:Hello there']);
  });

  it('a notice that the message was not sent stays through a reconnection', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello');
    c.notice = 'not-sent';
    (t.agent.sockets[0] as { close(code: number, reason: string): void }).close(4000, 'dropped');
    await until(c, () => c.mount === 'DISCONNECTED');
    await until(c, () => c.connected && c.mount === 'MOUNTED');
    expect(t.agent.sockets).toHaveLength(2);
    expect(c.notice).toBe('not-sent');
  });

  it('dropped before any update: delivery uncertain, the prompt not resent', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('drop-before');
    expect(c.messages.at(-1)).toMatchObject({ error: true, text: DELIVERY_UNCERTAIN });
    expect(c.phase).toBe('error');
    await c.retry();
    expect(t.agent.log.filter((l) => l.method === 'session/prompt')).toHaveLength(1);
  });

  it('Stop on a turn running in the background reopens the connection and cancels it at the agent', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('drop-after');
    expect(c.connected).toBe(false);
    await c.cancel();
    await settled(() => methodsOf(t.agent).includes('session/cancel'));
    expect(methodsOf(t.agent).filter((m) => m === 'session/cancel')).toHaveLength(1);
    expect(t.agent.log.filter((l) => l.method === 'session/resume')).toHaveLength(1);
    expect(c.notice).toBeNull();
    expect(backgroundTurns.size).toBe(0);
  });

  it('an unreachable agent: the background record is cleared with "Cancellation failed"', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('drop-after');
    t.fake.socket('/ws/acp', { status: 503 });
    await c.cancel();
    expect(c.messages.at(-1)?.text).toMatch(/^Cancellation failed: /);
    expect(backgroundTurns.size).toBe(0);
  });

  it('an agent silent for 60 s shows the no-response notice; Stop clears it', async () => {
    const t = await setup();
    const c = t.open();
    await c.connect();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const sent = c.send('stall');
    await settled(() => t.agent.log.some((l) => l.method === 'session/prompt'));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(c.notice).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(c.noticeText).toBe('The agent has not responded in 60 seconds. You can keep waiting or press Stop.');
    await c.cancel();
    expect(c.notice).toBeNull();
    await sent;
  });
});

describe('history', () => {
  async function withRows(n: number, options: Record<string, unknown> = {}) {
    const t = await setup(new Map([['acp-session:a1', 's1']]));
    for (let i = 1; i <= n; i++) {
      const update = { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `m${i}` } };
      t.agent.rows.push({ session_id: 's1', seq: i, role: i % 2 ? 'user' : 'assistant', acp: i % 2 ? { params: { prompt: [{ type: 'text', text: `m${i}` }] } } : { params: { update } } });
    }
    t.fake.routeSession('s1', options);
    return t;
  }

  it('pages of 100, then 25 older', async () => {
    const t = await withRows(130);
    const c = t.open();
    await until(c, () => c.messages.length > 0);
    expect(c.messages).toHaveLength(100);
    expect(c.messages[0].text).toBe('m31');
    expect(c.hasMoreHistory).toBe(true);
    await c.loadOlderHistory();
    expect(c.messages[0].text).toBe('m6');
    const reads = t.fake.requestsTo('/agents/sessions/s1/messages').map((r: { query: string }) => new URLSearchParams(r.query).get('limit'));
    expect(reads).toEqual(['100', '25']);
  });

  it('a repeated cursor stops with its text', async () => {
    const t = await withRows(130, { repeatCursor: true });
    const c = t.open();
    await until(c, () => c.messages.length > 0);
    await c.loadOlderHistory();
    await c.loadOlderHistory();
    expect(c.historyNotice?.text).toBe(PAGINATION_STUCK);
  });

  it('catch-up failures retry after 1, 2 and 4 s, then keep the partial notice', async () => {
    const t = await withRows(4);
    const c = t.open();
    await until(c, () => c.messages.length === 4);
    t.fake.routeSession('s1', { failures: 4 });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const reads = () => t.fake.requestsTo('/agents/sessions/s1/messages').length;
    const before = reads();
    await c.loadHistory();
    expect(c.historyNotice?.text).toBe(PARTIAL_HISTORY);
    for (const [wait, count] of [[999, 1], [1, 2], [1999, 2], [1, 3], [3999, 3], [1, 4], [60_000, 4]] as const) {
      await vi.advanceTimersByTimeAsync(wait);
      await settled(() => reads() - before >= count);
      expect(reads() - before).toBe(count);
    }
    expect(c.historyNotice?.kind).toBe('partial');
    expect(c.messages).toHaveLength(4);
  });

  it('live rows stay until history holds them, then are not doubled', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello');
    t.fake.answer('/agents/sessions/native-1/messages', { body: { items: [], has_more: false, next_cursor: null } });
    await c.loadHistory();
    expect(texts(c)).toEqual(['user:hello', 'assistant:Hello there']);
    t.fake.routeSession('native-1');
    await c.loadHistory();
    expect(c.messages.map((m) => `${m.provenance}:${m.text}`)).toEqual(['replayed:hello', 'replayed:Hello there']);
  });

  it('a turn sent as the conversation opens shows its reply once, whenever history is read meanwhile', async () => {
    const t = await setup();
    const c = t.open();
    // History is read while the reply streams (it then holds the prompt and part of the reply),
    // and again once the turn is over.
    const midTurn = until(c, () => c.messages.some((m) => m.role === 'assistant' && m.text === 'Hel'));
    const sent = c.send('hello');
    await midTurn;
    await c.loadHistory();
    // The reply may have grown meanwhile; it shows once, after its prompt.
    expect(texts(c)).toHaveLength(2);
    expect(texts(c)[0]).toBe('user:hello');
    expect(texts(c)[1]).toMatch(/^assistant:Hel/);
    await sent;
    expect(texts(c)).toEqual(['user:hello', 'assistant:Hello there']);
    await c.loadHistory();
    expect(texts(c)).toEqual(['user:hello', 'assistant:Hello there']);
  });

  it('an empty session shows its import-outcome notice', async () => {
    const t = await withRows(0, { importOutcome: 'empty' });
    const c = t.open();
    await until(c, () => c.historyNotice !== null);
    expect(c.historyNotice).toEqual({ kind: 'empty', text: "This session's history was checked and is empty. Send a message to begin." });
  });
});

describe('form rules', () => {
  const fields = formFields({
    type: 'object', required: ['email', 'tags'],
    properties: {
      email: { type: 'string', title: 'E-mail', format: 'email' },
      tags: { type: 'array', title: 'Tags', items: { enum: ['a', 'b', 'c'] }, maxItems: 2 },
      when: { type: 'string', title: 'When', format: 'date' },
      at: { type: 'string', title: 'At', format: 'date-time' },
      code: { type: 'string', title: 'Code', pattern: '^[A-Z]{2}$', maxLength: 2 },
      n: { type: 'number', title: 'N', maximum: 1 },
      link: { type: 'string', title: 'Link', format: 'uri' },
      ok: { type: 'boolean', title: 'OK' },
    },
  });
  const good = { email: 'a@b.co', tags: ['a'] };
  it.each([
    [good, null],
    [{ tags: ['a'] }, 'E-mail is required.'],
    [{ ...good, tags: [] }, 'Tags is required.'],
    [{ ...good, email: 'a@b' }, 'Check E-mail.'],
    [{ ...good, tags: ['a', 'a'] }, 'Check Tags.'],
    [{ ...good, tags: ['a', 'd'] }, 'Check Tags.'],
    [{ ...good, tags: ['a', 'b', 'c'] }, 'Check Tags.'],
    [{ ...good, when: '2025-02-29' }, 'Check When.'],
    [{ ...good, when: '2024-02-29' }, null],
    [{ ...good, at: '2024-01-01T10:00:00' }, 'Check At.'],
    [{ ...good, at: '2024-01-01T10:00:00+02:00' }, null],
    [{ ...good, code: 'AB' }, null],
    [{ ...good, code: 'ab' }, 'Check Code.'],
    [{ ...good, n: 2 }, 'Check N.'],
    [{ ...good, n: Infinity }, 'Check N.'],
    [{ ...good, link: 'not a url' }, 'Check Link.'],
    [{ ...good, ok: 'yes' }, 'Check OK.'],
  ])('%#', (values, text) => expect(checkForm(fields, values)).toBe(text));
});

describe('attachments', () => {
  it('are written through the runner transport into .inbox/ and named in the prompt', async () => {
    const t = await setup();
    const c = t.open();
    await c.send('hello', [], [{ path: '../report.txt', blob: new Blob(['quarterly report'], { type: 'text/plain' }) }]);
    const [path] = [...(t.agent as unknown as { files: Map<string, Buffer> }).files.keys()];
    expect(path).toMatch(/^\.inbox\/[0-9a-f]{8}-report\.txt$/);
    expect((t.agent as unknown as { files: Map<string, Buffer> }).files.get(path)!.toString()).toBe('quarterly report');
    expect(t.fake.requestsTo('/agents/deployments/a1/files/transfer')).toHaveLength(4);
    const prompt = t.agent.log.find((l) => l.method === 'session/prompt')!.prompt;
    expect(prompt).toEqual([
      { type: 'text', text: `Attached report.txt: /work/agent/${path}` },
      { type: 'resource_link', uri: `file:///work/agent/${path}`, name: 'report.txt', mimeType: 'text/plain', size: 16 },
      { type: 'text', text: 'hello' },
    ]);
  });

  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
  const observed = { session_id: 'native-1', agent_id: 'a1', status: 'observed', prompt_capabilities: { image: true } };
  it.each([
    ['observed with images', observed, true],
    ['not observed yet', { ...observed, status: 'unknown' }, false],
    ['observed for another agent', { ...observed, agent_id: 'a2' }, false],
    ['observed for another session', { ...observed, session_id: 'native-9' }, false],
    ['observed without images', { ...observed, prompt_capabilities: { image: false } }, false],
  ])('an image goes into the prompt only when the capabilities read for this session say so: %s', async (_, capabilities, inline) => {
    const t = await setup();
    const c = t.open();
    expect(await c.connect()).toBe(true);
    t.fake.routeSession('native-1', { capabilities });
    await c.send('', [], [{ path: 'shot.png', blob: new Blob([png], { type: 'image/png' }) }]);
    const prompt = t.agent.log.find((l) => l.method === 'session/prompt')!.prompt;
    const [path] = [...(t.agent as unknown as { files: Map<string, Buffer> }).files.keys()];
    expect(prompt).toEqual([
      { type: 'text', text: `Attached shot.png: /work/agent/${path}` },
      ...(inline ? [{ type: 'image', mimeType: 'image/png', data: Buffer.from(png).toString('base64') }] : []),
    ]);
    expect(t.fake.requestsTo('/agents/sessions/native-1/capabilities')[0].query).toBe('?agent_id=a1');
  });

  it('a file over the limit is refused before any request', async () => {
    const t = await setup();
    const c = new ConversationController(mapAgent({ id: 'a1', name: 'A', state: 'RUNNING', runtime: 'codex', runner: { runner_id: 'r1' } }),
      conversationDeps(new BackendClient({ api_base: t.fake.agentsBase, token: 'tok' }), t.pool));
    cleanups.push(() => c.close());
    await c.send('look', [], [{ path: 'big.bin', blob: new Blob([new Uint8Array(52428801)]) }]);
    expect(c.messages.at(-1)).toMatchObject({ error: true, text: 'big.bin is over 50 MiB — too large to attach.' });
    expect(t.fake.requests).toHaveLength(0);
    expect(t.fake.sockets).toHaveLength(0);
  });
});

describe('transcript merge', () => {
  const msg = (id: string, role: 'user' | 'assistant', text: string, extra: Partial<Message> = {}): Message =>
    ({ id, role, text, provenance: id.startsWith('seq-') ? 'replayed' : 'live', ts: 0, ...extra });
  const oldTurn = [msg('seq-1', 'user', 'hello', { seq: 1 }), msg('seq-2', 'assistant', 'Hi', { seq: 2 })];
  const prompt = msg('live-1', 'user', 'hello');
  const reply = msg('live-2', 'assistant', 'Hello there');
  it.each<[string, Message[], Message[], { user: Message | null; reply: Message | null; afterSeq: number } | null, string[]]>([
    ['history read mid-turn holds the running prompt and part of its reply', [...oldTurn, msg('seq-3', 'user', 'hello', { seq: 3 }),
      msg('seq-4', 'assistant', 'Hel', { seq: 4 })], [...oldTurn, prompt, reply], { user: prompt, reply, afterSeq: 2 },
    ['seq-1', 'seq-2', 'live-1', 'live-2']],
    ['the running prompt matched by message id', [msg('seq-3', 'user', 'hello', { seq: 3, messageId: 'm-3' })],
      [{ ...prompt, messageId: 'm-3' }], { user: { ...prompt, messageId: 'm-3' }, reply: null, afterSeq: 9 }, ['live-1']],
    ['an older prompt with the same text is not the running one', oldTurn, [...oldTurn, prompt], { user: prompt, reply: null, afterSeq: 2 },
      ['seq-1', 'seq-2', 'live-1']],
    ['read mid-stream, arrived after the turn: the longer live reply takes the row\'s place', [msg('seq-3', 'user', 'hello', { seq: 3 }),
      msg('seq-4', 'assistant', 'Hel', { seq: 4 })], [prompt, reply], null, ['seq-3', 'live-2']],
    ['a live reply cut short gives way to the one history holds', [msg('seq-3', 'user', 'hello', { seq: 3 }),
      msg('seq-4', 'assistant', 'Hello there', { seq: 4 })], [prompt, msg('live-2', 'assistant', 'Hel')], null, ['seq-3', 'seq-4']],
    ['errors and notes stay; unmatched live rows follow history', oldTurn,
      [msg('live-7', 'assistant', 'boom', { error: true }), msg('live-8', 'user', 'new one')], null, ['seq-1', 'seq-2', 'live-7', 'live-8']],
  ])('%s', (_, replayed, messages, running, ids) => {
    expect(mergeTranscript(replayed, messages, running).map((m) => m.id)).toEqual(ids);
  });
});

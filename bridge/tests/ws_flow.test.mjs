// WebSocket mode end to end: the fake agents backend drives the built vrell-acp, whose workers are
// real SDK agents. Covers the host-answered initialize and session/list, session set-up spawning a
// worker bound to the backend session, a prompt with its updates and snapshot, and permission
// requests relayed to the backend or decided by the policy that setMode chose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
const agent = path.join(here, 'agents', 'workers_agent.mjs');

const modeVariables = [
  'VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL',
  'TELEGRAM_BOT_TOKEN', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'VRELL_AGENTS_API_KEY', 'VRELL_LOG',
  'VRELL_ACP_TEST_DURATIONS', 'VRELL_SESSION_ID',
];

// One bridge in front of the fake backend, with its first connection's hello already taken.
// `wsUrl` rewrites the backend's URL before the bridge is given it.
async function startFlow(t, env = {}, { wsUrl = (url) => url } = {}) {
  const backend = await startFakeAgentsBackend();
  const dir = mkdtempSync(path.join(tmpdir(), 'ws-flow-'));
  const workerLog = path.join(dir, 'worker.log');
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  const child = spawn(bridgeBin, ['--ws-url', wsUrl(backend.url), '--agent-command', process.execPath, `--agent-arg=${agent}`], {
    env: { ...base, WORKER_LOG: workerLog, ...env },
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (output += chunk));
  const exited = once(child, 'exit');
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  assert.equal((await conn.nextMessage()).text, '{"type":"hello","version":1}');
  let nextId = 100;
  const flow = {
    backend,
    conn,
    dir,
    child,
    exited,
    output: () => output,
    workerLog: () => (existsSync(workerLog) ? readFileSync(workerLog, 'utf8').split('\n').filter(Boolean) : []),
    // Sends a request and waits for its response.
    async request(method, params, id = nextId++) {
      conn.send({ jsonrpc: '2.0', id, method, params });
      return conn.response(id);
    },
    // Records a set-up for the backend session and opens it; gives the native session id.
    async openSession(session = randomUUID()) {
      const id = nextId++;
      conn.send({ type: 'sessionSetup', requestId: id, connectionId: randomUUID(), sessionId: session, nativeSessionId: null, source: null });
      conn.send({ jsonrpc: '2.0', id, method: 'session/new', params: { cwd: dir, mcpServers: [] } });
      const answer = await conn.response(id);
      assert.ok(answer.result, JSON.stringify(answer));
      return { session, native: answer.result.sessionId };
    },
  };
  const init = await flow.request('initialize', { protocolVersion: 1, clientCapabilities: {} }, 1);
  assert.equal(init.result?.protocolVersion, 1, JSON.stringify(init));
  return flow;
}

test('a backend initialize is answered by the host without a worker', async (t) => {
  const flow = await startFlow(t);
  // startFlow checked the answer; no agent child was asked.
  assert.deepEqual(flow.workerLog().filter((l) => l.startsWith('initialize')).filter((l) => !l.endsWith(' none')), []);
});

test('a --ws-url written with ideographic full stops and full-width digits reaches the same backend', async (t) => {
  // UTS #46 maps both to ASCII, and the host is then an IPv4 address, as node's URL makes it.
  const wide = (url) => url.replace('127.0.0.1', '\uff11\uff12\uff17\u3002\uff10\u3002\uff10\u3002\uff11');
  const flow = await startFlow(t, {}, { wsUrl: wide });
  assert.equal(new URL(wide(flow.backend.url)).host, new URL(flow.backend.url).host);
  assert.equal(flow.backend.connections.length, 1);
});

test('sessionSetup then session/new spawns a worker bound to the backend session', async (t) => {
  const flow = await startFlow(t);
  const { session, native } = await flow.openSession();
  assert.equal(native, `native-${session}`);
  assert.ok(flow.workerLog().includes(`session/new ${session}`), flow.workerLog().join('\n'));
});

test('a prompt streams its updates and ends with a session snapshot', async (t) => {
  const flow = await startFlow(t);
  const { session, native } = await flow.openSession();
  const mark = flow.conn.messages.length;
  const answer = await flow.request('session/prompt', { sessionId: native, prompt: [{ type: 'text', text: 'hello there' }] });
  assert.equal(answer.result?.stopReason, 'end_turn', JSON.stringify(answer));
  const seen = flow.conn.messages.slice(mark).map((m) => m.json);
  const update = seen.find((m) => m?.method === 'session/update');
  assert.ok(update, JSON.stringify(seen));
  assert.equal(update.params.sessionId, native);
  assert.equal(update.params.update.content.text, 'echo hello there');
  assert.ok(seen.indexOf(update) < seen.findIndex((m) => m?.id === answer.id && !m.method), 'update before the answer');
  const snapshot = await flow.conn.envelope('sessionSnapshot');
  assert.deepEqual(Object.keys(snapshot), ['type', 'sessionId', 'fingerprint']);
  assert.equal(snapshot.sessionId, session);
  assert.match(snapshot.fingerprint, /^[0-9a-f]{40}$/);
});

// Segments carrying data that the bridge's end of the backend connection has sent so far, from the
// kernel's own count (`ss`): each write of the bridge leaves as at least one segment.
function dataSegmentsOut(bridgePort) {
  const listed = spawnSync('ss', ['-tinH', 'state', 'established', `( sport = :${bridgePort} )`], { encoding: 'utf8' });
  assert.equal(listed.status, 0, listed.stderr);
  const count = /data_segs_out:(\d+)/.exec(listed.stdout);
  assert.ok(count, listed.stdout);
  return Number(count[1]);
}

test('the messages a prompt brings back leave in at most two writes', async (t) => {
  const flow = await startFlow(t);
  const { session, native } = await flow.openSession();
  const bridgePort = flow.conn.ws._socket.remotePort;
  const prompts = 5;
  const before = dataSegmentsOut(bridgePort);
  for (let i = 0; i < prompts; i++) {
    const mark = flow.conn.messages.length;
    const answer = await flow.request('session/prompt', { sessionId: native, prompt: [{ type: 'text', text: `together ${i}` }] });
    assert.equal(answer.result?.stopReason, 'end_turn', JSON.stringify(answer));
    const snapshot = await flow.conn.envelope('sessionSnapshot');
    assert.equal(snapshot.sessionId, session);
    // Every message arrived whole and in the order it was sent.
    const seen = flow.conn.messages.slice(mark).map((m) => m.json);
    const update = seen.findIndex((m) => m?.method === 'session/update');
    const answered = seen.findIndex((m) => m?.id === answer.id && !m.method);
    const snapped = seen.findIndex((m) => m?.type === 'sessionSnapshot');
    assert.ok(update >= 0 && update < answered && answered < snapped, JSON.stringify(seen));
  }
  // Update, answer and snapshot: the answer and its snapshot are always ready together, and the
  // update joins them when the agent's lines came in one read. One by one they would be three.
  const sent = dataSegmentsOut(bridgePort) - before;
  assert.ok(sent <= 2 * prompts, `${sent} data segments for ${prompts} prompts`);
});

test('session/list is answered page by page', async (t) => {
  const flow = await startFlow(t);
  const first = await flow.request('session/list', {});
  assert.ok(first.result, JSON.stringify(first));
  assert.deepEqual(first.result.sessions.map((s) => s.sessionId), ['one']);
  assert.equal(typeof first.result.nextCursor, 'string');
  const second = await flow.request('session/list', { cursor: first.result.nextCursor });
  assert.deepEqual(second.result.sessions.map((s) => s.sessionId), ['two']);
  assert.equal(second.result.nextCursor ?? null, null);
});

test('a batch of session/list lets an initialize through between its entries', async (t) => {
  const flow = await startFlow(t);
  const mark = flow.conn.messages.length;
  // Each entry lists from a fresh discovery child: the batch takes a while.
  flow.conn.send(Array.from({ length: 6 }, (_, i) => ({ jsonrpc: '2.0', id: `list-${i}`, method: 'session/list', params: {} })));
  flow.conn.send({ jsonrpc: '2.0', id: 'init-2', method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  const listed = await flow.conn.nextMessage((json) => Array.isArray(json));
  assert.equal(listed.json.length, 6);
  const after = flow.conn.messages.slice(mark);
  const initAt = after.findIndex((m) => m.json?.id === 'init-2');
  assert.ok(initAt >= 0 && initAt < after.indexOf(listed), after.map((m) => m.text.slice(0, 60)).join('\n'));
  assert.equal(after[initAt].json.result?.protocolVersion, 1);
});

test('a permission request is relayed to the backend and its answer settles it', async (t) => {
  const flow = await startFlow(t);
  const { native } = await flow.openSession();
  const promptId = 900;
  flow.conn.send({ jsonrpc: '2.0', id: promptId, method: 'session/prompt', params: { sessionId: native, prompt: [{ type: 'text', text: 'task:permission' }] } });
  const asked = (await flow.conn.nextMessage((m) => m?.method === 'session/request_permission')).json;
  assert.equal(asked.params.sessionId, native);
  assert.deepEqual(asked.params.options.map((o) => o.optionId), ['yes', 'no']);
  flow.conn.send({ jsonrpc: '2.0', id: asked.id, result: { outcome: { outcome: 'selected', optionId: 'no' } } });
  const answer = await flow.conn.response(promptId);
  assert.equal(answer.result?.stopReason, 'refusal', JSON.stringify(answer));
});

test('a worker is offered form questions: the form reaches the backend and its answer the agent', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ws-caps-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const capabilities = path.join(dir, 'capabilities.jsonl');
  const flow = await startFlow(t, { WORKER_CAPABILITIES: capabilities });
  const { session, native } = await flow.openSession();
  const offered = readFileSync(capabilities, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.session === session).map((l) => l.clientCapabilities);
  assert.equal(offered.length, 1);
  assert.deepEqual(offered[0].elicitation, { form: {} });
  assert.ok(offered[0].fs && offered[0].session, JSON.stringify(offered[0]));

  const promptId = 901;
  const mark = flow.conn.messages.length;
  flow.conn.send({ jsonrpc: '2.0', id: promptId, method: 'session/prompt', params: { sessionId: native, prompt: [{ type: 'text', text: 'task:ask' }] } });
  const asked = (await flow.conn.nextMessage((m) => m?.method === 'elicitation/create')).json;
  assert.equal(asked.params.sessionId, native);
  assert.equal(asked.params.message, 'name?');
  flow.conn.send({ jsonrpc: '2.0', id: asked.id, result: { action: 'accept', content: { name: 'Ada' } } });
  const answer = await flow.conn.response(promptId);
  assert.equal(answer.result?.stopReason, 'end_turn', JSON.stringify(answer));
  const said = flow.conn.messages.slice(mark).map((m) => m.json).filter((m) => m?.method === 'session/update').map((m) => m.params.update.content?.text);
  assert.deepEqual(said, ['answered {"action":"accept","content":{"name":"Ada"}}']);
});

test('setMode auto lets the policy answer permission requests without the backend', async (t) => {
  const flow = await startFlow(t);
  const { native } = await flow.openSession();
  flow.conn.send({ type: 'setMode', mode: 'auto', sessionId: native });
  const mark = flow.conn.messages.length;
  const answer = await flow.request('session/prompt', { sessionId: native, prompt: [{ type: 'text', text: 'task:permission' }] });
  assert.equal(answer.result?.stopReason, 'end_turn', JSON.stringify(answer));
  const asked = flow.conn.messages.slice(mark).filter((m) => m.json?.method === 'session/request_permission');
  assert.deepEqual(asked, []);
});

test('an agent that dies fails only its own requests; the link and the process go on', async (t) => {
  const flow = await startFlow(t);
  const crashed = await flow.openSession();
  const healthy = await flow.openSession();
  const failed = await flow.request('session/prompt', { sessionId: crashed.native, prompt: [{ type: 'text', text: 'task:crash' }] });
  assert.deepEqual(failed.error, { code: -32603, message: 'Native worker exited; request outcome uncertain' });
  // A later frame for the dead worker's session is refused, rather than ending anything.
  const again = await flow.request('session/prompt', { sessionId: crashed.native, prompt: [{ type: 'text', text: 'hello' }] });
  assert.equal(again.error?.code, -32603, JSON.stringify(again));
  const fine = await flow.request('session/prompt', { sessionId: healthy.native, prompt: [{ type: 'text', text: 'still here' }] });
  assert.equal(fine.result?.stopReason, 'end_turn', JSON.stringify(fine));
  assert.equal(flow.conn.closed, false);
  assert.equal(flow.backend.connections.length, 1);
});

test('a signal gives every worker the end of its input and ends the bridge by it once they are done', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ws-signal-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const saved = path.join(dir, 'saved');
  // A grace far beyond what the workers need: the bridge ends when they have.
  const flow = await startFlow(t, { WORKER_EOF_FILE: saved, VRELL_ACP_TEST_DURATIONS: 'exit_grace=60000' });
  const one = await flow.openSession();
  const two = await flow.openSession();
  flow.child.kill('SIGTERM');
  const [code, signal] = await flow.exited;
  assert.equal(code, null);
  assert.equal(signal, 'SIGTERM');
  // Both session workers saved (and so did the child that answered the initialize, "none").
  const lines = readFileSync(saved, 'utf8').split('\n').filter(Boolean);
  for (const session of [one.session, two.session]) assert.ok(lines.includes(`saved ${session}`), lines.join('\n'));
});

test('a worker that ignores the end of its input is killed after the grace and the bridge ends by the signal', async (t) => {
  const flow = await startFlow(t, { WORKER_IGNORE_EOF: '1', VRELL_ACP_TEST_DURATIONS: 'exit_grace=300' });
  await flow.openSession();
  flow.child.kill('SIGTERM');
  const [code, signal] = await flow.exited;
  assert.equal(code, null);
  assert.equal(signal, 'SIGTERM');
});

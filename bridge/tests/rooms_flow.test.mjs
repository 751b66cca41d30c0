// Room conversations end to end: the fake agents backend sends roomMessage envelopes to the built
// vrell-acp and answers its room turn calls, real SDK agents answer the prompts, and a loopback fake
// classifier decides admission.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import { mkdtempSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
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
  'VRELL_ACP_TEST_DURATIONS', 'VRELL_SESSION_ID', 'VRELL_ACP_ROOM_ADMISSION', 'VRELL_ACP_ROOM_ADMISSION_URL',
  'VRELL_AGENTS_API_BASE', 'VRELL_ACP_CONTEXT_DEBUG',
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// The fake classifier: `answer(body, index)` gives { status, body } or a promise of one.
async function startClassifier(answer) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      if (req.method !== 'POST') {
        res.writeHead(204);
        res.end();
        return;
      }
      const record = { body: JSON.parse(body), headers: req.headers, at: Date.now() };
      requests.push(record);
      const reply = await answer(record.body, requests.length - 1);
      res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json' });
      res.end(typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/decide`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const score = (p) => ({ body: { model: 'fake', answers: { answer_now: p } } });

// A bridge in front of the fake backend, serving rooms, with its first connection's hello taken.
async function startRooms(t, { env = {}, classifier, serve = {} } = {}) {
  const backend = await startFakeAgentsBackend();
  const dir = mkdtempSync(path.join(tmpdir(), 'rooms-flow-'));
  const workerLog = path.join(dir, 'worker.log');
  const prompts = path.join(dir, 'prompts.log');
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  const admission = classifier
    ? { VRELL_ACP_ROOM_ADMISSION_URL: classifier.url }
    : { VRELL_ACP_ROOM_ADMISSION: 'off' };
  const child = spawn(bridgeBin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${agent}`], {
    env: { ...base, WORKER_LOG: workerLog, WORKER_PROMPTS: prompts, VRELL_ACP_ROOM_CWD: dir, ...admission, ...env },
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
    if (classifier) await classifier.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  assert.equal((await conn.nextMessage()).text, '{"type":"hello","version":1}');
  conn.serveRooms(serve);
  const session = randomUUID();
  let seq = 0;
  return {
    backend,
    conn,
    dir,
    session,
    output: () => output,
    workerLog: () => (existsSync(workerLog) ? readFileSync(workerLog, 'utf8').split('\n').filter(Boolean) : []),
    prompts: () => (existsSync(prompts) ? readFileSync(prompts, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    // Sends one room message from a user (fields override); gives its messageId.
    send(fields = {}) {
      seq += 1;
      const messageId = fields.messageId ?? `m-${seq}`;
      conn.roomMessage({
        sessionId: session,
        messageId,
        recipientAgentId: 'bot-1',
        sender: { kind: 'user', id: 'u-1', displayName: 'Una' },
        seq,
        epochId: 'epoch-1',
        setupRevision: 3,
        body: 'hello',
        room: { brief: { title: 'Launch' }, agents: [{ agentId: 'bot-1', name: 'Scout' }, { agentId: 'bot-2', name: 'Helper' }] },
        ...fields,
      });
      return messageId;
    },
    calls: (type) => (conn.roomCalls ?? []).filter((c) => c.json.type === type),
    completeFor: (messageId) => {
      const admit = (conn.roomCalls ?? []).find((c) => c.json.type === 'roomTurnAdmit' && c.json.triggerMessageId === messageId);
      return admit && (conn.roomCalls ?? []).find((c) => c.json.type === 'roomTurnComplete' && c.json.attemptId === admit.json.attemptId);
    },
  };
}

test('one room turn: set-up, decision, admission, prompt and completion in order, byte-exact', async (t) => {
  const classifier = await startClassifier(() => score(0.95));
  let logAtAdmit;
  let flow;
  flow = await startRooms(t, {
    classifier,
    serve: {
      admit: () => {
        logAtAdmit = flow.workerLog();
        return { ok: true, outcome: { accepted: true } };
      },
    },
  });
  const first = flow.send({ body: 'room:tools' });
  const complete = await until(() => flow.completeFor(first), 'the first completion');
  // initialize and session/new reached the agent before the admission; the prompt after it.
  assert.deepEqual(logAtAdmit.map((l) => l.split(' ')[0]), ['initialize', 'session/new']);
  assert.equal(classifier.requests.length, 1);
  assert.ok(classifier.requests[0].at <= Date.now());
  assert.equal(classifier.requests[0].headers.authorization, undefined);
  assert.equal(classifier.requests[0].body.state.recipient.agentId, 'bot-1');
  const admit = flow.calls('roomTurnAdmit')[0].json;
  const native = admit.nativeSessionId;
  assert.equal(
    flow.calls('roomTurnAdmit')[0].text,
    JSON.stringify({
      type: 'roomTurnAdmit', id: admit.id, sessionId: flow.session, agentId: 'bot-1', attemptId: admit.attemptId,
      triggerMessageId: first, epochId: 'epoch-1', setupRevision: 3, nativeSessionId: native,
    }),
  );
  assert.match(admit.id, /^[0-9a-f-]{36}$/);
  assert.notEqual(admit.id, admit.attemptId);
  assert.equal(
    complete.text,
    JSON.stringify({
      type: 'roomTurnComplete', id: complete.json.id, sessionId: flow.session, agentId: 'bot-1', attemptId: admit.attemptId,
      body: 'after the tool', stopReason: 'end_turn', usage: { totalTokens: 42, inputTokens: 40, outputTokens: 2 },
      noContent: false,
    }),
  );
  assert.deepEqual(flow.workerLog().map((l) => l.split(' ')[0]), ['initialize', 'session/new', 'session/prompt']);
  await until(() => /room admission.*event="turn_outcome".*outcome="published".*usage_total_tokens=42/.test(flow.output()),
    'the published outcome record');

  // An agent error and a reply over the limit complete with an empty body.
  const failing = flow.send({ body: 'room:error' });
  const failed = await until(() => flow.completeFor(failing), 'the error completion');
  assert.equal(failed.json.body, '');
  assert.equal(failed.json.noContent, true);
  assert.equal(failed.json.stopReason, null);
  assert.equal(failed.json.usage, null);
  const big = flow.send({ body: 'room:big' });
  const clipped = await until(() => flow.completeFor(big), 'the oversized completion');
  assert.equal(clipped.json.body, '');
  assert.equal(clipped.json.noContent, true);
  assert.equal(clipped.json.stopReason, 'end_turn');
  assert.match(flow.output(), /Native room prompt failed/);
  assert.match(flow.output(), /Native room response exceeds publication limit/);
  // Later turns send no initialize, new or resume.
  assert.deepEqual(flow.workerLog().map((l) => l.split(' ')[0]),
    ['initialize', 'session/new', 'session/prompt', 'session/prompt', 'session/prompt']);
  assert.equal(classifier.requests.length, 3);
  // The agent's prompt was the room prompt.
  assert.match(flow.prompts()[0], /^You are Scout \(self\) in the Quellan room "Launch"\.\n/);
});

for (const advertised of [true, false]) {
  test(`after the worker died the next turn ${advertised ? 'resumes' : 'fails without advertised resume'}`, async (t) => {
    const flow = await startRooms(t, { env: advertised ? { WORKER_ADVERTISE_RESUME: '1' } : {} });
    const first = flow.send({ body: 'hi' });
    await until(() => flow.completeFor(first), 'the first completion');
    const native = flow.conn.roomNatives.get(flow.session);
    flow.send({ body: 'room:crash' });
    await until(() => /room turn ended without publication.*Native worker exited; request outcome uncertain/.test(flow.output()),
      'the failed turn');
    const next = flow.send({ body: 'again', nativeSessionId: native });
    if (advertised) {
      const done = await until(() => flow.completeFor(next), 'the resumed completion');
      assert.equal(done.json.body, 'reply to again');
      const methods = flow.workerLog().map((l) => l.split(' ')[0]);
      assert.deepEqual(methods.slice(-3), ['initialize', 'session/resume', 'session/prompt']);
      assert.ok(!methods.slice(4).includes('session/new'));
    } else {
      await until(() => /room turn ended without publication.*existing room binding requires advertised native resume/.test(flow.output()),
        'the refused resume');
      assert.equal(flow.completeFor(next), undefined);
    }
  });
}

test('enforce holds back a low score; the next answered prompt carries it; shadow still prompts', async (t) => {
  const answers = [0.1, 0.95, 0.95];
  const classifier = await startClassifier((_, index) => score(answers[index] ?? 0.95));
  const flow = await startRooms(t, { classifier });
  const held = flow.send({ body: 'just saying' });
  await until(() => /event="decision".*reason="score".*admit=false/.test(flow.output()), 'the hold decision');
  const answered = flow.send({ body: 'question?' });
  await until(() => flow.completeFor(answered), 'the answered completion');
  assert.equal(flow.calls('roomTurnAdmit').filter((c) => c.json.triggerMessageId === held).length, 0);
  const withHeld = flow.prompts().at(-1);
  assert.match(withHeld, /Held room messages \(1, oldest first; each arrived earlier and was not put to you as a turn\):\n\[1\] From: user@u-1:\n    just saying\nEnd held room messages\.\nFrom: Una: question\?$/);
  const after = flow.send({ body: 'next' });
  await until(() => flow.completeFor(after), 'the third completion');
  assert.doesNotMatch(flow.prompts().at(-1), /Held room messages/);
});

test('shadow mode prompts a held message anyway', async (t) => {
  const classifier = await startClassifier(() => score(0.1));
  const flow = await startRooms(t, { classifier, env: { VRELL_ACP_ROOM_ADMISSION: 'shadow' } });
  const held = flow.send({ body: 'just saying' });
  const done = await until(() => flow.completeFor(held), 'the shadow completion');
  assert.equal(done.json.body, 'reply to just saying');
  assert.match(flow.output(), /event="decision" mode="shadow".*reason="score".*admit=false/);
});

test('three 503s open the breaker; after the open period one trial while others skip; it closes', async (t) => {
  let healthy = false;
  let releaseTrial;
  const trialHeld = new Promise((resolve) => (releaseTrial = resolve));
  const classifier = await startClassifier(async (_, index) => {
    if (!healthy) return { status: 503, body: 'busy' };
    if (index === 3) await trialHeld;
    return score(0.95);
  });
  const flow = await startRooms(t, { classifier, env: { VRELL_ACP_TEST_DURATIONS: 'room_breaker_open=400' } });
  for (let i = 0; i < 3; i++) {
    const id = flow.send({ body: `fail ${i}` });
    await until(() => flow.completeFor(id), `completion ${i}`);
  }
  await until(() => /room admission breaker opened/.test(flow.output()), 'the breaker opening');
  const skipped = flow.send({ body: 'while open' });
  await until(() => flow.completeFor(skipped), 'the skipped completion');
  assert.equal(classifier.requests.length, 3);
  assert.match(flow.output(), /reason="breaker"/);
  await sleep(450);
  healthy = true;
  // The trial (another room session, held at the classifier) and a concurrent decision that skips.
  const trialSession = randomUUID();
  flow.conn.roomMessage({
    sessionId: trialSession, messageId: 't-1', recipientAgentId: 'bot-1', sender: { kind: 'user', id: 'u-1' }, seq: 1,
    body: 'trial', room: { agents: [{ agentId: 'bot-1', name: 'Scout' }] },
  });
  await until(() => classifier.requests.length === 4, 'the trial call');
  const beforeSkips = (flow.output().match(/reason="breaker"/g) ?? []).length;
  const concurrent = flow.send({ body: 'during the trial' });
  await until(() => flow.completeFor(concurrent), 'the concurrent completion');
  assert.equal((flow.output().match(/reason="breaker"/g) ?? []).length, beforeSkips + 1);
  releaseTrial();
  await until(() => /room admission breaker closed/.test(flow.output()), 'the breaker closing');
  assert.equal(classifier.requests.length, 4);
});

test('one session plays in arrival order while another proceeds; duplicates, replays and echoes', async (t) => {
  const flow = await startRooms(t);
  const marker = path.join(flow.dir, 'release');
  const first = flow.send({ body: `room:hold:${marker}` });
  await until(() => flow.workerLog().some((l) => l.startsWith('session/prompt')), 'the held prompt');
  const queued = [flow.send({ body: 'two' }), flow.send({ body: 'three' }), flow.send({ body: 'four' })];
  // Session B completes while A's first turn is still open.
  const other = randomUUID();
  flow.conn.roomMessage({
    sessionId: other, messageId: 'b-1', recipientAgentId: 'bot-1', sender: { kind: 'user', id: 'u-2' }, seq: 1,
    body: 'from b', room: { agents: [{ agentId: 'bot-1', name: 'Scout' }] },
  });
  await until(() => flow.calls('roomTurnComplete').some((c) => c.json.sessionId === other), 'session B completion');
  assert.equal(flow.completeFor(first), undefined);
  assert.equal(flow.calls('roomTurnAdmit').filter((c) => c.json.sessionId === flow.session).length, 1);
  writeFileSync(marker, '');
  await until(() => queued.every((id) => flow.completeFor(id)), 'the queued completions');
  const order = flow.calls('roomTurnAdmit').filter((c) => c.json.sessionId === flow.session).map((c) => c.json.triggerMessageId);
  assert.deepEqual(order, [first, ...queued]);
  const bodies = queued.map((id) => flow.completeFor(id).json.body);
  assert.deepEqual(bodies, ['reply to two', 'reply to three', 'reply to four']);

  // A duplicate gives no second turn, a replay none, the agent's own message none.
  flow.send({ messageId: queued[0], body: 'two again', seq: 20 });
  flow.send({ body: 'replayed', replay: true, seq: 21 });
  flow.send({ body: 'my own words', sender: { kind: 'agent', id: 'bot-1' }, seq: 30 });
  const last = flow.send({ body: 'last', seq: 22 });
  await until(() => flow.completeFor(last), 'the last completion');
  const admits = flow.calls('roomTurnAdmit').filter((c) => c.json.sessionId === flow.session);
  assert.equal(admits.length, 5);
  assert.deepEqual(flow.prompts().filter((p) => /two again|replayed|my own words/.test(p)), []);

  // After a reconnect the catch-up starts at each room's high-water mark (the echo does not count).
  flow.conn.drop();
  const again = await flow.backend.nextConnection();
  again.serveRooms();
  const catchUps = await until(() => (again.roomCalls ?? []).filter((c) => c.json.type === 'roomCatchUp').length === 2 &&
    again.roomCalls.filter((c) => c.json.type === 'roomCatchUp'), 'two catch-ups');
  const bySession = Object.fromEntries(catchUps.map((c) => [c.json.sessionId, c.json]));
  assert.equal(bySession[flow.session].afterSeq, 22);
  assert.equal(bySession[flow.session].agentId, 'bot-1');
  assert.equal(bySession[other].afterSeq, 1);
  assert.deepEqual(Object.keys(bySession[flow.session]), ['type', 'id', 'sessionId', 'agentId', 'afterSeq']);
});

// The chat bridge end to end: Slack direct messages through the built vrell-acp (fake Slack Web
// API and Socket Mode, fake agents backend answering the session allocations) to a real SDK agent
// in the worker pool, and the replies back to Slack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { startFakeSlack } from '../../tests/support/fake_slack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
const agentScript = path.join(here, 'agents', 'chat_agent.mjs');
const BOT_TOKEN = 'xoxb-secret-bot-token';
const APP_TOKEN = 'xapp-secret-app-token';

const modeVariables = [
  'VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL',
  'TELEGRAM_BOT_TOKEN', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'VRELL_AGENTS_API_KEY', 'VRELL_LOG',
  'VRELL_ACP_TEST_DURATIONS', 'VRELL_SESSION_ID', 'VRELL_ACP_IDLE_TIMEOUT', 'VRELL_ACP_ACTIVE_WORKERS', 'VRELL_ACP_MAX_WORKERS',
];

export const conversationOf = (channel) => ({ v: 1, team: 'T1', bot: 'U1', channel, root: null });
export const messageRef = (channel, ts) => JSON.stringify({ conversation: conversationOf(channel), ts });

async function waitFor(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The bridge with Slack enabled in front of both fakes; the backend answers every allocation.
export async function startChat(t, { env = {}, agent = agentScript } = {}) {
  const backend = await startFakeAgentsBackend();
  const slack = await startFakeSlack({ botToken: BOT_TOKEN, appToken: APP_TOKEN });
  const dir = mkdtempSync(path.join(tmpdir(), 'chat-slack-'));
  const agentLog = path.join(dir, 'agent.log');
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  const child = spawn(bridgeBin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${agent}`], {
    env: {
      ...base,
      SLACK_BOT_TOKEN: BOT_TOKEN,
      SLACK_APP_TOKEN: APP_TOKEN,
      VRELL_ACP_TEST_SLACK_API_BASE: slack.apiBase,
      CHAT_AGENT_LOG: agentLog,
      ...env,
    },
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
      child.kill('SIGTERM');
      await exited;
    }
    await slack.close();
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  const allocations = [];
  conn.ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (m?.type === 'sessionAllocate') {
      allocations.push(m);
      conn.send({ type: 'sessionAllocateResult', id: m.id, ok: true, sessionId: randomUUID() });
    } else if (m?.type === 'sessionBind') {
      conn.send({ type: 'sessionBindResult', id: m.id, ok: true });
    }
  });
  await slack.connected();
  const chat = {
    backend,
    slack,
    dir,
    allocations,
    output: () => output,
    // What the agents logged, one entry per request.
    agentLog: () => (existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    // Requests of the pool's workers (discovery children have no backend session).
    workerLog: () => chat.agentLog().filter((e) => e.session !== 'none'),
    waitFor,
    // Pushes a direct message and waits for its acknowledgement.
    async dm(text, ts, extra = {}) {
      const id = slack.push(slack.dm({ text, ts, ...extra }));
      await slack.waitAck(id);
      return id;
    },
  };
  return chat;
}

function assertNoSecrets(chat) {
  const text = chat.output();
  assert.ok(!text.includes(BOT_TOKEN) && !text.includes(APP_TOKEN), 'a token reached the output');
}

test('a direct message is prompted with its context and the reply is posted in its thread', async (t) => {
  const chat = await startChat(t);
  await chat.dm('hello', '1000.000001');
  const post = await chat.slack.waitFor('chat.postMessage');
  assert.equal(post.body, '{"channel":"D1","text":"abc","thread_ts":"1000.000001"}');

  const worker = chat.workerLog();
  assert.deepEqual(worker.map((e) => e.method), ['initialize', 'session/new', 'session/prompt']);
  assert.equal(chat.allocations.length, 1);
  assert.equal(chat.allocations[0].source, 'slack');
  assert.equal(chat.allocations[0].external_url, JSON.stringify(conversationOf('D1')));
  const prompt = worker[2].params.prompt;
  assert.equal(prompt.length, 1);
  assert.equal(prompt[0].type, 'text');
  const head = `message context: ${JSON.stringify({ message: messageRef('D1', '1000.000001'), reply_to: null, thread: null })}\n`;
  assert.ok(prompt[0].text.startsWith(head), prompt[0].text);
  assert.ok(prompt[0].text.endsWith('\nhello'), prompt[0].text);

  // The next message of the bound conversation is only prompted; the Auto policy answers the
  // agent's permission request.
  await chat.dm('task:permission', '1000.000002');
  const second = await chat.slack.waitFor('chat.postMessage', 2);
  assert.equal(second.json.text, 'permission yes');
  assert.equal(second.json.thread_ts, '1000.000002');
  assert.deepEqual(chat.workerLog().map((e) => e.method), ['initialize', 'session/new', 'session/prompt', 'session/prompt']);
  assert.equal(chat.allocations.length, 1);
  assertNoSecrets(chat);
});

test('a conversation whose worker has gone resumes its session before the prompt', async (t) => {
  const chat = await startChat(t);
  await chat.dm('task:exit', '1000.000001');
  await chat.slack.waitFor('chat.postMessage');
  // The bound worker ends; the pool notices.
  await waitFor(() => chat.output().includes('native worker ended'), 'the worker ended');
  await chat.dm('again', '1000.000002');
  const post = await chat.slack.waitFor('chat.postMessage', 2);
  assert.equal(post.json.text, 'abc');
  assert.equal(post.json.thread_ts, '1000.000002');
  const methods = chat.workerLog().map((e) => e.method).filter((m) => m !== 'closed');
  assert.deepEqual(methods.slice(0, 3), ['initialize', 'session/new', 'session/prompt']);
  assert.deepEqual(methods.slice(-2), ['session/resume', 'session/prompt']);
  assert.ok(!methods.slice(3).includes('session/new'), methods.join(','));
  const resume = chat.workerLog().find((e) => e.method === 'session/resume');
  assert.equal(resume.params.sessionId, chat.workerLog().find((e) => e.method === 'session/prompt').params.sessionId);
  assert.equal(chat.allocations.length, 1);
});

test('messages that arrive while the session is set up join one prompt, answered in the thread of the last', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'chat-gate-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const gate = path.join(dir, 'open');
  const chat = await startChat(t, { env: { CHAT_AGENT_NEW_GATE: gate } });
  await chat.dm('first', '1000.000001');
  await waitFor(() => chat.workerLog().some((e) => e.method === 'session/new'), 'session/new at the agent');
  await chat.dm('second', '1000.000002');
  await chat.dm('third', '1000.000003');
  writeFileSync(gate, '');
  const post = await chat.slack.waitFor('chat.postMessage');
  assert.equal(post.json.thread_ts, '1000.000003');
  const prompts = chat.workerLog().filter((e) => e.method === 'session/prompt');
  assert.equal(prompts.length, 1);
  const texts = prompts[0].params.prompt.map((b) => b.text);
  assert.equal(texts.length, 3);
  ['first', 'second', 'third'].forEach((word, i) => assert.ok(texts[i].endsWith(`\n${word}`), texts[i]));
  assert.equal(chat.slack.calls('chat.postMessage').length, 1);
});

test('files of a message are embedded after their context, images as image blocks', async (t) => {
  const chat = await startChat(t);
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  const pdf = Buffer.from('%PDF-1.4\n%\u00e2\u00e3\n1 0 obj<<>>endobj\n', 'latin1');
  chat.slack.addFile({ id: 'F1', name: 'a.png', mimetype: 'image/png', bytes: png });
  chat.slack.addFile({ id: 'F2 b/c', name: 'doc.pdf', mimetype: 'application/pdf', bytes: pdf });
  await chat.dm('see files', '1000.000001', {
    subtype: 'file_share',
    files: [
      { id: 'F1', name: 'a.png', mimetype: 'image/png', size: png.length },
      { id: 'F2 b/c', name: 'doc.pdf', mimetype: 'application/pdf' },
    ],
  });
  await chat.slack.waitFor('chat.postMessage');
  const prompt = chat.workerLog().find((e) => e.method === 'session/prompt').params.prompt;
  const ref = messageRef('D1', '1000.000001');
  assert.deepEqual(prompt.map((b) => b.type), ['text', 'text', 'image', 'text', 'resource']);
  assert.equal(prompt[1].text, `file context: ${JSON.stringify({ name: 'a.png', mime: 'image/png', message: ref })}`);
  assert.deepEqual(prompt[2], { type: 'image', mimeType: 'image/png', data: png.toString('base64') });
  assert.equal(prompt[3].text, `file context: ${JSON.stringify({ name: 'doc.pdf', mime: 'application/pdf', message: ref })}`);
  assert.deepEqual(prompt[4], {
    type: 'resource',
    resource: { uri: 'urn:slack:file:F2+b%2Fc', mimeType: 'application/pdf', blob: pdf.toString('base64') },
  });
  assert.deepEqual(chat.slack.calls('files.info').map((r) => r.query.file), ['F1', 'F2 b/c']);
  assertNoSecrets(chat);
});

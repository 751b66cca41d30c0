// The chat bridge end to end: Slack direct messages through the built vrell-acp (fake Slack Web
// API and Socket Mode, fake agents backend answering the session allocations) to a real SDK agent
// in the worker pool, and the replies back to Slack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startChat, waitFor, conversationOf, messageRef, assertNoSecrets as noSecrets } from './chat_support.mjs';

const assertNoSecrets = (chat) => noSecrets(assert, chat);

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

// Durations shrunk: a worker idle for a moment is retired by the pool's timer.
const quickRetirement = { VRELL_ACP_IDLE_TIMEOUT: '0', VRELL_ACP_ACTIVE_WORKERS: '0', VRELL_ACP_TEST_DURATIONS: 'retire_period=50' };

test('a bound conversation whose worker was retired as idle resumes its session before the prompt', async (t) => {
  const chat = await startChat(t, { env: quickRetirement });
  await chat.dm('hello', '1000.000001');
  await chat.slack.waitFor('chat.postMessage');
  const session = chat.workerLog().find((e) => e.method === 'session/prompt').session;
  // The idle worker is retired: its agent sees its input closed, and the pool sees it end.
  await waitFor(() => chat.workerLog().some((e) => e.session === session && e.method === 'closed'), 'the idle worker retired');
  await waitFor(() => chat.output().includes(`native worker ended; failing its pending calls worker="${session}"`), 'the worker ended');
  await chat.dm('again', '1000.000002');
  const post = await chat.slack.waitFor('chat.postMessage', 2);
  assert.equal(post.json.text, 'abc');
  assert.equal(post.json.thread_ts, '1000.000002');
  const methods = chat.workerLog().map((e) => e.method).filter((m) => m !== 'closed');
  assert.deepEqual(methods.slice(0, 3), ['initialize', 'session/new', 'session/prompt']);
  assert.deepEqual(methods.slice(-2), ['session/resume', 'session/prompt']);
  assert.ok(!methods.slice(3).includes('session/new'), methods.join(','));
  const prompts = chat.workerLog().filter((e) => e.method === 'session/prompt');
  const resume = chat.workerLog().find((e) => e.method === 'session/resume');
  assert.equal(resume.params.sessionId, prompts[0].params.sessionId);
  assert.equal(prompts[1].params.sessionId, prompts[0].params.sessionId);
  assert.equal(chat.allocations.length, 1);
});

// Idle conversations hold no slot: with three worker slots a fourth conversation is answered (an
// idle worker is retired for it), and the first conversation, whose worker went, resumes.
test('with three worker slots four conversations are answered and the first resumes', async (t) => {
  const chat = await startChat(t, { env: { VRELL_ACP_MAX_WORKERS: '3' } });
  const channels = ['D1', 'D2', 'D3', 'D4'];
  for (const [i, channel] of channels.entries()) {
    await chat.dm('hello', `100${i}.000001`, { channel });
    await waitFor(() => chat.slack.calls('chat.postMessage').length === i + 1, `the reply in ${channel}`);
  }
  await chat.dm('again', '1009.000001', { channel: 'D1' });
  await waitFor(() => chat.slack.calls('chat.postMessage').length === 5, 'the second reply in D1');
  const posts = chat.slack.calls('chat.postMessage').map((r) => [r.json.channel, r.json.text, r.json.thread_ts]);
  assert.deepEqual(posts, [
    ['D1', 'abc', '1000.000001'], ['D2', 'abc', '1001.000001'], ['D3', 'abc', '1002.000001'], ['D4', 'abc', '1003.000001'],
    ['D1', 'abc', '1009.000001'],
  ]);
  assert.ok(!chat.output().includes('Chat turn failed'), chat.output());
  const resumes = chat.workerLog().filter((e) => e.method === 'session/resume');
  assert.equal(resumes.length, 1);
  assert.equal(chat.allocations.length, 4);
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

test('a failed publication is logged and the next reply is still published', async (t) => {
  const chat = await startChat(t);
  chat.slack.reply('chat.postMessage', { body: { ok: false, error: 'channel_not_found' } });
  await chat.dm('hello', '1000.000001');
  await chat.slack.waitFor('chat.postMessage');
  await waitFor(() => chat.output().includes('Chat reply failed; not replaying'), 'the failed reply logged');
  assert.match(chat.output(), /Chat reply failed; not replaying error_class=.?other.? rpc_code=None/);
  await chat.dm('again', '1000.000002');
  const second = await chat.slack.waitFor('chat.postMessage', 2);
  assert.equal(second.json.text, 'abc');
  assert.equal(second.json.thread_ts, '1000.000002');
  assert.equal(chat.slack.calls('chat.postMessage').length, 2, 'the failed reply was not sent again');
});

// With the one worker slot busy in a prompt, a new conversation cannot start: its message waits,
// without asking the backend for a session, and starts once the slot is free (the idle worker is
// retired for it); the conversation's next message uses that session.
test('a new conversation while every slot is busy waits for the slot and is answered, with one backend session', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'chat-gate-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const gate = path.join(dir, 'open');
  const chat = await startChat(t, { env: { VRELL_ACP_MAX_WORKERS: '1', CHAT_AGENT_PROMPT_GATE: gate } });
  await chat.dm('task:hold', '1000.000001', { channel: 'D1' });
  await waitFor(() => chat.workerLog().some((e) => e.method === 'session/prompt'), 'the held prompt');
  await chat.dm('hello', '1000.000002', { channel: 'D2' });
  writeFileSync(gate, '');
  const posts = await chat.slack.waitFor('chat.postMessage', 2);
  assert.deepEqual([posts.json.channel, posts.json.text, posts.json.thread_ts], ['D2', 'abc', '1000.000002']);
  await chat.dm('again', '1000.000003', { channel: 'D2' });
  const post = await chat.slack.waitFor('chat.postMessage', 3);
  assert.deepEqual([post.json.channel, post.json.text, post.json.thread_ts], ['D2', 'abc', '1000.000003']);
  assert.equal(chat.allocations.filter((a) => a.external_url === JSON.stringify(conversationOf('D2'))).length, 1);
  assert.equal((chat.output().match(/Chat turn failed/g) ?? []).length, 0);
});

test('in a channel only a message that mentions the bot is answered, in the thread it starts', async (t) => {
  const chat = await startChat(t);
  const channel = (extra) => ({ type: 'message', channel: 'C1', channel_type: 'channel', user: 'W1', ...extra });
  await chat.slack.waitAck(chat.slack.push(channel({ text: 'no mention', ts: '1.000001' })));
  await chat.slack.waitAck(chat.slack.push(channel({ text: '<@U1> from a bot', ts: '1.000002', user: undefined, bot_id: 'B9' })));
  await chat.slack.waitAck(chat.slack.push(channel({ text: '<@U1> hello', ts: '1.000003' })));
  const post = await chat.slack.waitFor('chat.postMessage');
  assert.equal(post.body, '{"channel":"C1","text":"abc","thread_ts":"1.000003"}');
  assert.equal(chat.allocations.length, 1);
  assert.equal(chat.allocations[0].external_url, JSON.stringify({ ...conversationOf('C1'), root: '1.000003' }));
  assert.equal(chat.workerLog().filter((e) => e.method === 'session/prompt').length, 1);
  assert.equal(chat.slack.calls('chat.postMessage').length, 1);
});

test('a bad Socket Mode frame ends the Slack caller, which starts again after a back-off and answers', async (t) => {
  const chat = await startChat(t, { env: { VRELL_ACP_TEST_DURATIONS: 'chat_caller_restart_unit=500,log_fold_window=0' } });
  const payload = (extra) => ({
    token: 'x', team_id: 'T1', api_app_id: 'A1', type: 'event_callback', event_id: 'EvBad', event_time: 1,
    event: chat.slack.dm({ text: 'bad', ts: '900.000001' }),
    authorizations: [{ team_id: 'T1', user_id: 'U1', is_bot: true }],
    ...extra,
  });
  const envelope = (p) => JSON.stringify({ envelope_id: 'env-bad', type: 'events_api', accepts_response_payload: false, payload: p });
  const withoutAuthorizations = payload({});
  delete withoutAuthorizations.authorizations;
  // Each ends one run of the caller: a frame that is not JSON, a hello for another app, an envelope
  // for another installation, a message event without authorizations.
  const bad = [
    ['not json {', 'Invalid Slack socket envelope'],
    [JSON.stringify({ type: 'hello', connection_info: { app_id: 'A2' } }), 'Slack socket app identity mismatch'],
    [envelope(payload({ team_id: 'T9' })), 'Slack event installation mismatch'],
    [envelope(withoutAuthorizations), 'Slack event bot authorization missing'],
  ];
  for (const [i, [frame]] of bad.entries()) {
    await chat.slack.connection(i + 1);
    chat.slack.raw(frame);
    await chat.slack.connection(i + 2, 20000);
  }
  await chat.dm('still there?', '1000.000001');
  const post = await chat.slack.waitFor('chat.postMessage');
  assert.equal(post.json.thread_ts, '1000.000001');
  const ends = chat.output().split('\n').filter((l) => l.includes('Slack caller ended; host remains running'));
  assert.equal(ends.length, 4, chat.output());
  for (const [i, line] of ends.entries()) {
    assert.match(line, /ERROR.*failed=true/);
    assert.ok(line.includes(bad[i][1]), line);
    assert.match(line, new RegExp(`restart_in_s=${2 ** i}\\b`));
  }
  assert.ok(!chat.slack.acks.some((a) => a.envelope_id === 'env-bad'), 'a bad envelope was acknowledged');
  assert.equal(chat.slack.calls('auth.test').length, 5);
  assertNoSecrets(chat);
});

test('a Slack token refused on restart stops the Slack caller with a line that says so', async (t) => {
  const chat = await startChat(t, { env: { VRELL_ACP_TEST_DURATIONS: 'chat_caller_restart_unit=50' } });
  // The next run finds the app token revoked.
  chat.slack.reply('apps.connections.open', { body: { ok: false, error: 'token_revoked' } });
  chat.slack.raw('not json {');
  await waitFor(() => chat.output().includes('Slack refused the bot or app token; Slack caller stopped'), 'the refusal', 20000);
  assert.match(chat.output(), /ERROR.*Slack caller ended; host remains running failed=true error=.?Slack token_revoked/);
  const tickets = chat.slack.calls('apps.connections.open').length;
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(chat.slack.calls('apps.connections.open').length, tickets, 'the caller started again');
  assert.equal(chat.child.exitCode, null, 'the host goes on');
  assertNoSecrets(chat);
});

test('mentions from other channels waiting for a worker do not keep a bound conversation out', async (t) => {
  // Four workers: the mentions of 30 channels wait for them, holding every common place in the core,
  // and those beyond are left unacknowledged.
  const chat = await startChat(t, { env: { VRELL_ACP_MAX_WORKERS: '4' } });
  await chat.dm('hello', '1000.000001');
  await chat.slack.waitFor('chat.postMessage');
  for (let i = 0; i < 30; i += 1) {
    chat.slack.push({ type: 'app_mention', channel: `C${i}`, user: 'W2', text: '<@U1> hello', ts: `${2000 + i}.000100` }, `EvF${i}`);
  }
  await chat.dm('are you there?', '1000.000002');
  await waitFor(() => chat.slack.calls('chat.postMessage').find((r) => r.json?.channel === 'D1' && r.json?.thread_ts === '1000.000002'),
    'the bound conversation answered during the flood', 30000);
  assertNoSecrets(chat);
});

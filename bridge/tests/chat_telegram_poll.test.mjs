// The Telegram caller end to end: the built vrell-acp in WebSocket mode with TELEGRAM_MODE=polling
// long-polls the fake Bot API (its own process), and a private message reaches a real SDK agent
// through the chat core and is answered with sendMessage; a forum message whose agent attaches a
// file mid-prompt gets it through sendDocument in its topic. No output carries the bot token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { here, agentScript, waitFor, answerAllocations } from './chat_support.mjs';
import { freePort, waitForPort } from './mcp_support.mjs';

// waitFor for checks that ask the fake (asynchronous).
async function waitAsync(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
const TOKEN = '4242:telegram-secret-token';

async function startFakeTelegram(t) {
  const child = spawn(process.execPath, [path.resolve(here, '../../tests/support/fake_telegram.mjs'), TOKEN], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [line] = await once(createInterface({ input: child.stdout }), 'line');
  t.after(() => child.stdin.end());
  const base = `http://127.0.0.1:${line.trim()}`;
  const control = async (p, body) => {
    const res = await fetch(base + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  };
  // An empty poll is answered after a while, as a long poll would be, not at once.
  await control('/_fake/always', { key: 'getUpdates', answer: { status: 200, body: { ok: true, result: [] }, delay: 100 } });
  return {
    base,
    reply: (key, answer) => control('/_fake/reply', { key, answer }),
    requests: (key) => control(`/_fake/requests?key=${key}`),
  };
}

const privateMessage = (id, chat, text) => ({
  update_id: id,
  message: { message_id: id, chat: { id: chat, type: 'private', first_name: 'Ann' }, from: { id: 77, first_name: 'Ann' }, text },
});

// `before` runs against the fake before the bridge starts (answers queued for its first polls).
async function startTelegramChat(t, env = {}, { command, refuseAllocation, before } = {}) {
  const telegram = await startFakeTelegram(t);
  if (before) await before(telegram);
  const backend = await startFakeAgentsBackend();
  const dir = mkdtempSync(path.join(tmpdir(), 'chat-telegram-'));
  const base = { ...process.env };
  for (const name of ['SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL', 'VRELL_LOG', 'VRELL_ACP_MAX_WORKERS'])
    delete base[name];
  const launch = command ? ['--agent-command', command] : ['--agent-command', process.execPath, `--agent-arg=${agentScript}`];
  const child = spawn(bridgeBin, ['--ws-url', backend.url, ...launch], {
    env: {
      ...base,
      TELEGRAM_BOT_TOKEN: TOKEN,
      TELEGRAM_MODE: 'polling',
      VRELL_ACP_TEST_TELEGRAM_API_BASE: telegram.base,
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
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  const allocations = answerAllocations(conn, refuseAllocation);
  return { telegram, child, allocations, conn, output: () => output };
}

const offsets = async (chat) => (await chat.telegram.requests('getUpdates')).map((r) => JSON.parse(r.body).offset);

test('a private message is polled from offset 0, prompted and answered with sendMessage', async (t) => {
  const chat = await startTelegramChat(t);
  await chat.telegram.reply('getUpdates', {
    status: 200,
    body: { ok: true, result: [privateMessage(10, 555, 'hello'), privateMessage(11, 555, 'and more')] },
  });
  let sent = [];
  await waitAsync(async () => (sent = await chat.telegram.requests('sendMessage')).length >= 1, 'the reply');
  const polled = await waitAsync(async () => {
    const o = await offsets(chat);
    return o.includes(12) ? o : null;
  }, 'a poll from 12');
  assert.equal(polled[0], 0);
  assert.deepEqual(polled.filter((o) => o !== 0 && o !== 12), []);
  sent = await chat.telegram.requests('sendMessage');
  const body = JSON.parse(sent[0].body);
  assert.equal(body.chat_id, 555);
  assert.equal(body.text, 'abc');
  assert.equal(body.reply_parameters.allow_sending_without_reply, false);
  assert.ok([10, 11].includes(body.reply_parameters.message_id));
  assert.equal(chat.allocations[0].source, 'telegram');
  assert.ok(!chat.output().includes(TOKEN), 'the token reached the output');
  assert.ok(!chat.output().includes('Telegram caller ended'), chat.output());
});

test('the 257th conversation is dropped with a warning and polling goes on; a refused token ends only the caller', async (t) => {
  // The backend refuses every session, so each turn ends at once; this run is about admission.
  const chat = await startTelegramChat(t, { VRELL_ACP_MAX_WORKERS: '1', VRELL_ACP_TEST_DURATIONS: 'chat_caller_restart_unit=20' }, { refuseAllocation: () => true });
  const updates = Array.from({ length: 257 }, (_, i) => privateMessage(i + 1, 1000 + i, 'hi'));
  for (let i = 0; i < updates.length; i += 17) {
    await chat.telegram.reply('getUpdates', { status: 200, body: { ok: true, result: updates.slice(i, i + 17) } });
  }
  await waitFor(() => chat.output().includes('Chat conversation capacity exhausted; new identity not allocated'), 'the capacity warning', 240000);
  await waitAsync(async () => (await offsets(chat)).includes(258), 'a poll past the 257th update', 240000);
  await chat.telegram.reply('getUpdates', { status: 401, body: { ok: false, error_code: 401, description: 'Unauthorized' } });
  await waitFor(() => chat.output().includes('Telegram refused the bot token; Telegram caller stopped'), 'the refusal');
  assert.match(chat.output(), /ERROR.*Telegram caller ended; host remains running failed=true/);
  // A refused token is not tried again.
  const getMe = (await chat.telegram.requests('getMe')).length;
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal((await chat.telegram.requests('getMe')).length, getMe, 'the caller started again');
  assert.equal(chat.child.exitCode, null, 'the host goes on');
  assert.match(chat.output(), /Chat conversation capacity exhausted; new identity not allocated provider=.?telegram/);
  assert.ok(!chat.output().includes(TOKEN), 'the token reached the output');
});

test('a bad poll answer ends the caller, which starts again after a back-off and answers the next message', async (t) => {
  // Each of these ends one run of the caller: not JSON, over the 32 MiB limit, ids going backwards
  // in one batch, another consumer (409). All are queued before the bridge polls.
  const bad = [
    { status: 200, body: '<html>gateway</html>' },
    { status: 200, size: 33 * 1024 * 1024 },
    { status: 200, body: { ok: true, result: [privateMessage(8, 555, 'late'), privateMessage(7, 555, 'early')] } },
    { status: 409, body: { ok: false, error_code: 409, description: 'Conflict' } },
  ];
  const chat = await startTelegramChat(t, { VRELL_ACP_TEST_DURATIONS: 'log_fold_window=0' }, {
    before: async (telegram) => {
      for (const answer of bad) await telegram.reply('getUpdates', answer);
      await telegram.reply('getUpdates', { status: 200, body: { ok: true, result: [privateMessage(20, 555, 'still there?')] } });
    },
  });
  const [sent] = await waitAsync(async () => {
    const s = await chat.telegram.requests('sendMessage');
    return s.length ? s : null;
  }, 'the reply after the restarts', 90000);
  assert.equal(JSON.parse(sent.body).reply_parameters.message_id, 20);
  const ends = chat.output().split('\n').filter((l) => l.includes('Telegram caller ended; host remains running'));
  assert.equal(ends.length, 4, chat.output());
  for (const line of ends) assert.match(line, /ERROR.*failed=true/);
  // The back-off doubles from 1 s (each run lasted less than 30 s): 1, 2, 4, 8.
  assert.deepEqual(ends.map((l) => Number(/restart_in_s=(\d+)/.exec(l)?.[1])), [1, 2, 4, 8]);
  assert.match(ends[0], /Invalid Telegram polling response/);
  assert.match(ends[2], /Unordered Telegram updates/);
  assert.match(ends[3], /Telegram polling refused \(code 409\)/);
  // Update 8 of the unordered batch was never delivered; each run began again with getMe.
  assert.equal((await chat.telegram.requests('getMe')).length, 5);
  assert.equal((await chat.telegram.requests('sendMessage')).length, 1);
  assert.ok(!chat.output().includes('refused the bot token'));
  assert.ok(!chat.output().includes(TOKEN), 'the token reached the output');
});

test('a rate limit asking for a wait of years parks polling for at most 300 s', async (t) => {
  // One second of polling waits lasts 20 ms here: the cap of 300 s is 6 s.
  const chat = await startTelegramChat(t, { VRELL_ACP_TEST_DURATIONS: 'telegram_poll_second=20' });
  await chat.telegram.reply('getUpdates', { status: 429, body: { ok: false, error_code: 429, description: 'Too Many Requests', parameters: { retry_after: 999999999 } } });
  await chat.telegram.reply('getUpdates', { status: 200, body: { ok: true, result: [privateMessage(40, 556, 'after the wait')] } });
  await waitAsync(async () => (await chat.telegram.requests('sendMessage')).length >= 1, 'the reply after the capped wait', 30000);
  const at = (await chat.telegram.requests('getUpdates')).map((r) => r.at);
  const longest = Math.max(...at.slice(1).map((a, i) => a - at[i]));
  assert.ok(longest >= 5500 && longest < 20000, `the longest pause between polls was ${longest} ms`);
  assert.ok(!chat.output().includes('Telegram caller ended'), chat.output());
});

test('a polled forum message whose agent attaches a file mid-prompt gets it through sendDocument in its topic', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'telegram-attach-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The host hands its MCP entry only to an agent launched as `opencode`.
  const launcher = path.join(dir, 'opencode');
  writeFileSync(launcher, `#!/bin/sh\nexec '${process.execPath}' '${path.join(here, 'agents', 'attach_agent.mjs')}' "$@"\n`, { mode: 0o755 });
  const agentLog = path.join(dir, 'attach.log');
  const file = path.join(dir, 'summary.pdf');
  const bytes = Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.from([0, 255, 13, 10, 45, 45])]);
  writeFileSync(file, bytes);
  const port = await freePort();
  const chat = await startTelegramChat(
    t,
    { VRELL_ACP_MCP_PORT: String(port), VRELL_AGENTS_API_KEY: 'agents-key', VRELL_AGENTS_API_BASE: 'http://127.0.0.1:9/', ATTACH_AGENT_LOG: agentLog },
    { command: launcher },
  );
  await waitForPort(port);
  chat.conn.answerAttachments((json) => ({ ok: true, sessionId: json.sessionId, source: 'telegram', nativeSessionId: `native-${json.sessionId}` }));

  const text = `@vrell_bot task:attach:${file}`;
  await chat.telegram.reply('getUpdates', {
    status: 200,
    body: {
      ok: true,
      result: [{
        update_id: 30,
        message: {
          message_id: 31, message_thread_id: 5, chat: { id: -1005, type: 'supergroup', title: 'Team' },
          from: { id: 77, first_name: 'Ann' }, text, entities: [{ type: 'mention', offset: 0, length: 10 }],
        },
      }],
    },
  });
  const [reply] = await waitAsync(async () => {
    const sent = await chat.telegram.requests('sendMessage');
    return sent.length ? sent : null;
  }, 'the reply');
  const [document] = await chat.telegram.requests('sendDocument');
  assert.ok(document, 'sendDocument was called');
  const parts = document.form;
  assert.deepEqual(parts.map((p) => p.name), ['chat_id', 'caption', 'document', 'message_thread_id', 'reply_parameters']);
  assert.equal(parts[0].value, '-1005');
  assert.equal(parts[1].value, '');
  assert.equal(parts[2].filename, 'summary.pdf');
  assert.equal(parts[2].type, 'application/octet-stream');
  assert.equal(parts[2].size, bytes.length);
  assert.equal(parts[2].sha256, createHash('sha256').update(bytes).digest('hex'));
  assert.equal(parts[3].value, '5');
  assert.deepEqual(JSON.parse(parts[4].value), { message_id: 31, allow_sending_without_reply: false });

  // The tool's answer, which the agent posts as its reply in the same topic.
  const events = existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  const session = events.find((e) => e.event === 'attach_file').session;
  const body = JSON.parse(reply.body);
  const receipt = JSON.parse(body.text);
  assert.deepEqual(Object.keys(receipt), ['source', 'reference', 'sessionId']);
  assert.equal(receipt.source, 'telegram');
  assert.equal(receipt.sessionId, session);
  assert.match(receipt.reference, /^v1:4242:-1005:5:\d+$/);
  assert.equal(body.message_thread_id, 5);
  assert.equal(chat.allocations[0].source, 'telegram');
  assert.ok(!chat.output().includes(TOKEN), 'the token reached the output');
});

test('a flood from other chats waiting for a worker does not keep a bound conversation out', async (t) => {
  // One worker: the 40 messages of 20 other chats wait for it, holding every common place in the
  // core.
  const chat = await startTelegramChat(t, { VRELL_ACP_MAX_WORKERS: '1' });
  await chat.telegram.reply('getUpdates', { status: 200, body: { ok: true, result: [privateMessage(1, 555, 'hello')] } });
  await waitAsync(async () => (await chat.telegram.requests('sendMessage')).length >= 1, 'the first reply');
  const flood = Array.from({ length: 40 }, (_, i) => privateMessage(10 + i, 2000 + (i % 20), `flood ${i}`));
  await chat.telegram.reply('getUpdates', { status: 200, body: { ok: true, result: flood } });
  await chat.telegram.reply('getUpdates', { status: 200, body: { ok: true, result: [privateMessage(100, 555, 'are you there?')] } });
  await waitAsync(async () => {
    const sent = (await chat.telegram.requests('sendMessage')).map((r) => JSON.parse(r.body));
    return sent.some((b) => b.chat_id === 555 && b.reply_parameters?.message_id === 100);
  }, 'the bound conversation answered during the flood', 30000);
  assert.ok(!chat.output().includes('Telegram caller ended'), chat.output());
});

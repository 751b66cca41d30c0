// A warm conversation under floods from other conversations: the built vrell-acp (4 workers)
// answers one user whose conversation is already bound to a worker, then a flood arrives from
// other chats and the user sends one more message. The figure is the time from that message being
// sent (queued at the fake platform) to its reply reaching the platform, for three floods:
//
//   telegram-private  one getUpdates answer of 10,000 messages from 500 private chats
//   telegram-group    one getUpdates answer of 3,000 mentions of the bot in 60 groups
//   slack             5,000 app_mention events in 100 channels pushed at once
//
// Each run starts a fresh bridge; runs of the binaries given are interleaved, median of the
// rounds. The fake Slack does not deliver an unacknowledged event again, so a message left
// unacknowledged is never answered; the fake Bot API answers an empty poll after 200 ms.
//
//   node bench/chat_starve/run.mjs <vrell-acp> [<another vrell-acp> …] [--rounds=3] [--limit=60]
//
// CHAT_STARVE_FLOODS picks floods (comma-separated; default all three). CHAT_STARVE_LOGS names a
// directory that keeps each run's bridge log (its stdout and stderr; CHAT_STARVE_LOG_FILTER sets
// its VRELL_LOG), named by flood, round and binary.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { startFakeSlack } from '../../tests/support/fake_slack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const bins = args.filter((a) => !a.startsWith('--')).map((b) => path.resolve(b));
const option = (name, fallback) => Number(args.find((a) => a.startsWith(`--${name}=`))?.split('=')[1] ?? fallback);
const ROUNDS = option('rounds', 3);
const LIMIT = option('limit', 60) * 1000;
if (!bins.length) {
  console.error('usage: run.mjs <vrell-acp> [<another vrell-acp> …] [--rounds=3] [--limit=60]');
  process.exit(2);
}
const agent = path.resolve(here, '../chat_flood/agent.mjs');
const TOKEN = '4242:bench-token';
const BOT_TOKEN = 'xoxb-bench';
const APP_TOKEN = 'xapp-bench';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function until(check, limit) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) return null;
    await sleep(20);
  }
}

const logs = process.env.CHAT_STARVE_LOGS;
let runName = '';

async function startBridge(bin, backend, env) {
  const dir = mkdtempSync(path.join(tmpdir(), 'bench-starve-'));
  const base = { ...process.env };
  for (const name of ['SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'TELEGRAM_BOT_TOKEN', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL', 'VRELL_LOG'])
    delete base[name];
  let log = 'ignore';
  if (logs) {
    mkdirSync(logs, { recursive: true });
    log = openSync(path.join(logs, `${runName}.log`), 'w');
    if (process.env.CHAT_STARVE_LOG_FILTER) base.VRELL_LOG = process.env.CHAT_STARVE_LOG_FILTER;
  }
  const child = spawn(bin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${agent}`], {
    env: { ...base, VRELL_ACP_MAX_WORKERS: '4', BENCH_AGENT_DELAY: '20', ...env },
    cwd: dir,
    stdio: ['ignore', log, log],
  });
  if (typeof log === 'number') closeSync(log);
  const conn = await backend.nextConnection();
  conn.ws.on('message', (data) => {
    const m = JSON.parse(data.toString('utf8'));
    if (m?.type === 'sessionAllocate') conn.send({ type: 'sessionAllocateResult', id: m.id, ok: true, sessionId: randomUUID() });
    else if (m?.type === 'sessionBind') conn.send({ type: 'sessionBindResult', id: m.id, ok: true });
  });
  return {
    async stop() {
      child.kill('SIGKILL');
      await once(child, 'exit').catch(() => {});
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// --- Telegram
const privateMessage = (id, chat, text) => ({
  update_id: id,
  message: { message_id: id, chat: { id: chat, type: 'private', first_name: 'B' }, from: { id: chat, first_name: 'B' }, text },
});
const mention = (id, group, text = '@vrell_bot hello') => ({
  update_id: id,
  message: {
    message_id: id, chat: { id: -100000 - group, type: 'supergroup', title: `G${group}` }, from: { id: 9000 + (id % 300), first_name: 'M' },
    text, entities: [{ type: 'mention', offset: 0, length: 10 }],
  },
});

async function telegramRun(bin, kind) {
  const fake = spawn(process.execPath, [path.join(here, '../../tests/support/fake_telegram.mjs'), TOKEN], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [port] = await once(createInterface({ input: fake.stdout }), 'line');
  const base = `http://127.0.0.1:${port.trim()}`;
  const control = async (p, body) => (await fetch(base + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })).json();
  await control('/_fake/always', { key: 'getUpdates', answer: { status: 200, body: { ok: true, result: [] }, delay: 200 } });
  const backend = await startFakeAgentsBackend();
  const bridge = await startBridge(bin, backend, { TELEGRAM_BOT_TOKEN: TOKEN, TELEGRAM_MODE: 'polling', VRELL_ACP_TEST_TELEGRAM_API_BASE: base });
  const repliesTo = async (chat) => (await control('/_fake/requests?key=sendMessage')).filter((r) => r.json?.chat_id === chat);
  try {
    // The user's conversation is bound and its worker warm.
    await control('/_fake/reply', { key: 'getUpdates', answer: { status: 200, body: { ok: true, result: [privateMessage(1, 555, 'hello')] } } });
    if (!(await until(async () => (await repliesTo(555)).length >= 1, 30000))) throw new Error('the warm-up was not answered');
    const flood = kind === 'telegram-private'
      ? Array.from({ length: 10000 }, (_, i) => privateMessage(100 + i, 10000 + (i % 500), 'x'.repeat(64)))
      : Array.from({ length: 3000 }, (_, i) => mention(100 + i, i % 60));
    const polls = (await control('/_fake/count?key=getUpdates')).count;
    await control('/_fake/reply', { key: 'getUpdates', answer: { status: 200, body: { ok: true, result: flood } } });
    // The flood has been taken by a poll: then the user writes.
    await until(async () => (await control('/_fake/count?key=getUpdates')).count > polls + 1, 30000);
    await sleep(500);
    const sent = Date.now();
    await control('/_fake/reply', { key: 'getUpdates', answer: { status: 200, body: { ok: true, result: [privateMessage(50000, 555, 'are you there?')] } } });
    const replied = await until(async () => (await repliesTo(555)).find((r) => r.json?.reply_parameters?.message_id === 50000), LIMIT);
    return replied ? replied.at - sent : null;
  } finally {
    await bridge.stop();
    fake.stdin.end();
    await backend.close();
  }
}

// --- Slack
async function slackRun(bin) {
  const slack = await startFakeSlack({ botToken: BOT_TOKEN, appToken: APP_TOKEN });
  const backend = await startFakeAgentsBackend();
  const bridge = await startBridge(bin, backend, { SLACK_BOT_TOKEN: BOT_TOKEN, SLACK_APP_TOKEN: APP_TOKEN, VRELL_ACP_TEST_SLACK_API_BASE: slack.apiBase });
  const replyTo = (ts) => slack.requests.find((r) => r.method === 'chat.postMessage' && r.json?.channel === 'D1' && r.json?.thread_ts === ts);
  try {
    await slack.connected();
    slack.push(slack.dm({ text: 'hello', ts: '1000.000001' }));
    if (!(await until(() => replyTo('1000.000001'), 30000))) throw new Error('the warm-up was not answered');
    for (let i = 0; i < 5000; i += 1) {
      slack.push({ type: 'app_mention', channel: `C${i % 100}`, user: `W${2 + (i % 300)}`, text: '<@U1> hello', ts: `${2000 + i}.000100` }, `EvF${i}`);
    }
    const sent = Date.now();
    slack.push(slack.dm({ text: 'are you there?', ts: '1000.000002' }), 'EvUser');
    const replied = await until(() => replyTo('1000.000002'), LIMIT);
    return replied ? replied.at - sent : null;
  } finally {
    await bridge.stop();
    await slack.close();
    await backend.close();
  }
}

const floods = (process.env.CHAT_STARVE_FLOODS ?? "telegram-private,telegram-group,slack").split(",");
const results = new Map(); // `${flood} ${bin}` -> [ms or null]
for (let round = 0; round < ROUNDS; round += 1) {
  for (const flood of floods) {
    for (const [index, bin] of bins.entries()) {
      runName = `${flood}-round${round + 1}-bin${index + 1}`;
      const ms = flood === 'slack' ? await slackRun(bin) : await telegramRun(bin, flood);
      const key = `${flood} ${bin}`;
      if (!results.has(key)) results.set(key, []);
      results.get(key).push(ms);
      console.log(`round ${round + 1} ${flood} ${bin}: ${ms === null ? `not answered within ${LIMIT / 1000} s` : `${ms} ms`}`);
    }
  }
}
for (const [key, list] of results) {
  const shown = list.map((ms) => (ms === null ? `>${LIMIT / 1000}s` : `${(ms / 1000).toFixed(2)}s`));
  const answered = list.filter((ms) => ms !== null);
  const med = answered.length === list.length ? `${(median(list) / 1000).toFixed(2)} s` : `>${LIMIT / 1000} s`;
  console.log(`chat_starve: ${key}: median ${med} (${shown.join(', ')})`);
}

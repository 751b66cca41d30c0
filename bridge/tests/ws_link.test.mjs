// WebSocket mode's link through the built vrell-acp against the fake agents backend: the URL
// checks, the dial (query token, headers, hello first), reconnects and their back-off, and the
// keep-alive. Durations are shrunk through VRELL_ACP_TEST_DURATIONS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, realpathSync, rmSync, mkdirSync } from 'node:fs';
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
  'VRELL_ACP_TEST_DURATIONS',
];

function cleanEnv(env) {
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  return { ...base, ...env };
}

// The bridge in WebSocket mode; its log records (stdout in this mode) are collected as lines.
function startLink(url, { env = {}, cwd } = {}) {
  const child = spawn(bridgeBin, ['--ws-url', url, '--agent-command', process.execPath, `--agent-arg=${agent}`], {
    env: cleanEnv(env),
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const link = { child, lines: [], stderr: '', waiters: new Set() };
  let buffer = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      link.lines.push(buffer.slice(0, newline));
      buffer = buffer.slice(newline + 1);
    }
    for (const w of [...link.waiters]) w();
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (link.stderr += chunk));
  link.exited = once(child, 'exit');
  // Resolves with the matching lines once `count` of them have been logged.
  link.waitForLines = (pattern, count = 1, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = link.lines.filter((l) => pattern.test(l));
        if (found.length >= count) {
          link.waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
        }
      };
      const timer = setTimeout(() => {
        link.waiters.delete(check);
        reject(new Error(`timed out waiting for ${count} × ${pattern}; log:\n${link.lines.join('\n')}\n${link.stderr}`));
      }, timeoutMs);
      link.waiters.add(check);
      check();
    });
  link.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await link.exited;
    }
  };
  return link;
}

test('backend URLs are checked before anything starts', () => {
  const cases = [
    ['https://backend.example/ws', 'Error: ACP WebSocket URL must use ws:// or wss://, got https://'],
    ['wss://backend.example/ws/', 'Error: ACP WebSocket URL path must be /ws'],
    ['wss://backend.example', 'Error: ACP WebSocket URL path must be /ws'],
    ['not a url', 'Error: parse ACP WebSocket URL'],
  ];
  for (const [url, error] of cases) {
    const result = spawnSync(bridgeBin, ['--ws-url', url, '--agent-command', 'node'], {
      env: cleanEnv({}),
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.equal(result.status, 1, url);
    assert.equal(result.stderr.split('\n')[0], error, url);
  }
});

test('the dial carries the token, the headers and the launch directory, and says hello first', async (t) => {
  const backend = await startFakeAgentsBackend();
  const dir = mkdtempSync(path.join(tmpdir(), 'ws link '));
  const launch = path.join(dir, 'My Project');
  mkdirSync(launch);
  const link = startLink(`${backend.url}?x=1`, { env: { VRELL_AGENTS_API_KEY: '  k y&z  ' }, cwd: launch });
  t.after(async () => {
    await link.stop();
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  assert.equal(conn.url.search, '?x=1&token=k+y%26z');
  assert.equal(conn.headers['authorization'], 'Bearer k y&z');
  assert.equal(conn.headers['user-agent'], 'vrell-acp/0.1');
  const expectedCwd = new URLSearchParams({ v: realpathSync(launch) }).toString().slice(2);
  assert.equal(conn.headers['x-quellan-launch-cwd'], expectedCwd);
  const hello = await conn.nextMessage();
  assert.equal(hello.text, '{"type":"hello","version":1}');
  assert.equal(hello.binary, false);
  // Then a ping with an empty payload.
  const pings = await conn.waitForPings(1);
  assert.equal(pings[0].payload, '');
  // The key never reaches a log record.
  assert.ok(!link.lines.some((l) => l.includes('k y') || l.includes('token=')), link.lines.join('\n'));
});

test('without a key there is no token and no Authorization header', async (t) => {
  const backend = await startFakeAgentsBackend();
  const link = startLink(backend.url, { env: { VRELL_AGENTS_API_KEY: '   ' } });
  t.after(async () => {
    await link.stop();
    await backend.close();
  });
  const conn = await backend.nextConnection();
  assert.equal(conn.url.search, '');
  assert.equal(conn.headers['authorization'], undefined);
  assert.equal((await conn.nextMessage()).text, '{"type":"hello","version":1}');
});

test('the first dial backs off 1, 2, 4 … capped, logging HTTP statuses, then connects', async (t) => {
  const backend = await startFakeAgentsBackend();
  backend.refuse(401, 5);
  const link = startLink(`${backend.url}?token=secret`, {
    env: { VRELL_ACP_TEST_DURATIONS: 'backoff_initial=20,backoff_max=160' },
  });
  t.after(async () => {
    await link.stop();
    await backend.close();
  });
  const conn = await backend.nextConnection();
  assert.equal((await conn.nextMessage()).text, '{"type":"hello","version":1}');
  const records = link.lines.filter((l) => l.includes('ACP WebSocket dial failed; retrying after backoff'));
  assert.equal(records.length, 5, link.lines.join('\n'));
  const expectedUrl = backend.url;
  const backoffs = [];
  for (const line of records) {
    assert.match(line, /^\S+  WARN vrell_acp::transport::outbound_ws: ACP WebSocket dial failed; retrying after backoff /);
    assert.ok(line.includes(` url=${expectedUrl} `), line);
    assert.ok(line.endsWith(' error=HTTP 401'), line);
    backoffs.push(/ backoff=(\S+) /.exec(line)[1]);
  }
  assert.deepEqual(backoffs, ['20ms', '40ms', '80ms', '160ms', '160ms']);
  // The waits really happened between the attempts.
  const at = backend.upgrades.map((u) => u.at);
  const waits = [20, 40, 80, 160, 160];
  for (let i = 0; i < waits.length; i++) assert.ok(at[i + 1] - at[i] >= waits[i] - 5, `wait ${i}: ${at[i + 1] - at[i]}`);
});

test('reconnects after a close with or without a close frame; failed re-dials back off', async (t) => {
  const backend = await startFakeAgentsBackend();
  const link = startLink(backend.url, {
    env: { VRELL_ACP_TEST_DURATIONS: 'backoff_initial=50,backoff_max=200,backoff_reset=600000' },
  });
  t.after(async () => {
    await link.stop();
    await backend.close();
  });
  const first = await backend.nextConnection();
  assert.equal((await first.nextMessage()).text, '{"type":"hello","version":1}');
  // Each close waits for the era's first ping, so that it does not cross a write of the link.
  await first.waitForPings(1);
  first.close(1000);
  const [closed1000] = await link.waitForLines(/ACP WebSocket closed; reconnecting/, 1);
  assert.match(closed1000, /  INFO vrell_acp::transport::outbound_ws::socket_era: ACP WebSocket closed; reconnecting code=1000$/);
  const second = await backend.nextConnection();
  assert.equal((await second.nextMessage()).text, '{"type":"hello","version":1}');
  // A close frame without a code is logged as 1005.
  await second.waitForPings(1);
  second.close();
  const closes = await link.waitForLines(/ACP WebSocket closed; reconnecting/, 2);
  assert.match(closes[1], / code=1005$/);
  const third = await backend.nextConnection();
  assert.equal((await third.nextMessage()).text, '{"type":"hello","version":1}');
  // TCP ends without any close frame; then three refused re-dials before the next connection.
  backend.refuse(503, 3);
  const before = backend.upgrades.length;
  third.drop();
  const fourth = await backend.nextConnection();
  assert.equal((await fourth.nextMessage()).text, '{"type":"hello","version":1}');
  assert.equal(link.lines.filter((l) => l.includes('ACP WebSocket closed; reconnecting')).length, 2);
  const redials = await link.waitForLines(/ACP WebSocket re-dial failed; backing off/, 3);
  for (const line of redials) {
    assert.match(line, /  WARN vrell_acp::transport::outbound_ws::socket_era: /);
    assert.ok(line.includes(` url=${backend.url} `), line);
    assert.ok(line.endsWith(' error=HTTP 503'), line);
  }
  // Short passes wait 50, 100, 200, 200 … ms: after the two closes (50, 100 ms) the drop of the
  // third connection and each failed re-dial are followed by 200 ms.
  const at = backend.upgrades.slice(before - 1).map((u) => u.at);
  const waits = [200, 200, 200, 200];
  for (let i = 0; i < at.length - 1; i++) assert.ok(at[i + 1] - at[i] >= waits[i] - 5, `gap ${i}: ${at[i + 1] - at[i]}`);
});

test('a backend that answers no ping is left after the pong limit and dialled again', async (t) => {
  const backend = await startFakeAgentsBackend({ answerPings: false });
  const link = startLink(backend.url, {
    env: { VRELL_ACP_TEST_DURATIONS: 'ping_interval=50,watchdog_period=50,pong_limit=1000,backoff_initial=10' },
  });
  t.after(async () => {
    await link.stop();
    await backend.close();
  });
  const first = await backend.nextConnection();
  const started = Date.now();
  await first.waitClosed();
  assert.ok(Date.now() - started >= 950, `closed after ${Date.now() - started} ms`);
  assert.ok(first.pings.length >= 2);
  backend.answerPings = true;
  const second = await backend.nextConnection();
  assert.equal((await second.nextMessage()).text, '{"type":"hello","version":1}');
  // Answered pings keep this one open across several limits.
  await second.waitForPings(40);
  assert.equal(second.closed, false);
});

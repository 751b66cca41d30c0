// Telegram flood: the fake Bot API answers every poll with 17 messages of 4 KiB spread over 20
// conversations; the built vrell-acp (20 workers) polls, prompts an agent that answers after 20 ms
// and replies with sendMessage. The fake serves HTTPS (a CA made for the run, trusted through
// SSL_CERT_FILE), as the real Bot API is reached, and counts the connections the bridge opens.
//
// The anchor is the same agent driven directly by an ACP client at the bridge's concurrency: 20
// sessions prompting side by side, each in an agent process of its own as the bridge's 20 workers
// are, each prompting again as soon as it is answered. That is what the bridge could reach if it
// cost nothing, doing the same work with the same parallelism; a direct road with fewer sessions
// or with all of them in one agent process would measure a different load.
//
// The bridge and the direct road run interleaved (bridge, direct, bridge, direct, ...) and the
// median of the rounds is reported on the last line.
//
//   node bench/chat_flood/run.mjs [build/bin/vrell-acp] [seconds per bridge run=60] [rounds=3]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { localhostPki } from '../localhost_pki.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.resolve(process.argv[2] ?? path.join(here, '../../build/bin/vrell-acp'));
const seconds = Number(process.argv[3] ?? 60);
const rounds = Number(process.argv[4] ?? 3);
const agent = path.join(here, 'agent.mjs');
const TOKEN = '4242:bench-token';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A CA and a certificate for localhost, for the fake's HTTPS.
const pki = localhostPki('bench-flood-pki-');
const ca = readFileSync(path.join(pki, 'ca.pem'));
const controlAgent = new https.Agent({ keepAlive: true, ca });
const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// --- the direct road: `sessions` sessions over `processes` agent processes, each session
// prompting again as soon as it is answered
async function direct(sessions, processes) {
  const text = 'x'.repeat(4096);
  let answered = 0;
  let running = true;
  const loops = [];
  const children = [];
  for (let p = 0; p < processes; p++) {
    const child = spawn(process.execPath, [agent], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(child);
    const waiters = new Map();
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      if (m.id !== undefined && !m.method) waiters.get(m.id)?.(m), waiters.delete(m.id);
    });
    let id = 0;
    const call = (method, params) =>
      new Promise((resolve) => {
        const n = ++id;
        waiters.set(n, resolve);
        child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: n, method, params }) + '\n');
      });
    await call('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const mine = Math.floor(sessions / processes) + (p < sessions % processes ? 1 : 0);
    for (let s = 0; s < mine; s++) {
      const { result } = await call('session/new', { cwd: tmpdir(), mcpServers: [] });
      loops.push((async () => {
        while (running) {
          await call('session/prompt', { sessionId: result.sessionId, prompt: [{ type: 'text', text }] });
          answered++;
        }
      })());
    }
  }
  answered = 0;
  const start = performance.now();
  await sleep((seconds / 2) * 1000);
  running = false;
  const rate = answered / ((performance.now() - start) / 1000);
  await Promise.all(loops);
  for (const child of children) child.kill();
  return rate;
}

// --- through the bridge
async function bridge() {
  const fake = spawn(process.execPath, [path.join(here, '../../tests/support/fake_telegram.mjs'), TOKEN, path.join(pki, 'server.pem'), path.join(pki, 'server.key')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [port] = await once(createInterface({ input: fake.stdout }), 'line');
  const base = `https://localhost:${port.trim()}`;
  const control = (p, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(base + p, { method: body === undefined ? 'GET' : 'POST', agent: controlAgent }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve(JSON.parse(text)));
      });
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  const backend = await startFakeAgentsBackend();
  const dir = mkdtempSync(path.join(tmpdir(), 'bench-flood-'));
  const env = { ...process.env, TELEGRAM_BOT_TOKEN: TOKEN, TELEGRAM_MODE: 'polling', VRELL_ACP_TEST_TELEGRAM_API_BASE: base, VRELL_ACP_MAX_WORKERS: '20', SSL_CERT_FILE: path.join(pki, 'ca.pem') };
  for (const name of ['SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL', 'VRELL_LOG']) delete env[name];
  const child = spawn(bin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${agent}`], { env, cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  const conn = await backend.nextConnection();
  conn.ws.on('message', (data) => {
    const m = JSON.parse(data.toString('utf8'));
    if (m?.type === 'sessionAllocate') conn.send({ type: 'sessionAllocateResult', id: m.id, ok: true, sessionId: randomUUID() });
    else if (m?.type === 'sessionBind') conn.send({ type: 'sessionBindResult', id: m.id, ok: true });
  });
  await control('/_fake/config', { flood: { count: 17, size: 4096, conversations: 20 } });
  const samples = [];
  const count = async (key) => (await control(`/_fake/count?key=${key}`)).count;
  let settled = null;  // memory once all 20 conversations have answered
  for (let t = 0; t < seconds; t++) {
    await sleep(1000);
    const replies = await count('sendMessage');
    const polls = await count('getUpdates');
    samples.push({ t: t + 1, replies, polls, rss: rss(child.pid) });
    if (settled === null && replies >= 20) settled = samples.at(-1).rss;
  }
  const requests = (await count('sendMessage')) + (await count('getUpdates')) + (await count('getMe'));
  const connections = (await control('/_fake/connections')).count;
  child.kill('SIGTERM');
  await once(child, 'exit');
  fake.stdin.end();
  await backend.close();
  rmSync(dir, { recursive: true, force: true });
  return { samples, settled, requests, connections };
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const results = [];
for (let r = 0; r < rounds; r++) {
  const { samples, settled, requests, connections } = await bridge();
  const directRate = await direct(20, 20);
  const last = samples.at(-1);
  const half = samples[Math.floor(samples.length / 2)];
  const secondHalf = samples.slice(Math.floor(samples.length / 2)).map((s) => s.rss);
  // The second half, once every worker runs: a reply answers every message of its conversation
  // that waited, so messages taken is the rate of messages answered.
  const steady = (last.polls - half.polls) * 17 / (last.t - half.t);
  const perThousand = (connections * 1000) / requests;
  results.push({ steady, directRate, ratio: steady / directRate, perThousand });
  console.log(`round ${r + 1}: bridge ${(last.replies / last.t).toFixed(1)} replies/s over the run, second half ${((last.replies - half.replies) / (last.t - half.t)).toFixed(1)} replies/s, ${steady.toFixed(1)} messages/s;` +
    ` direct ${directRate.toFixed(1)} answers/s; ratio ${(steady / directRate).toFixed(2)};` +
    ` ${connections} connections for ${requests} Bot API requests (${perThousand.toFixed(1)} per 1000);` +
    ` memory ${settled?.toFixed(1)} MiB once 20 conversations answered, peak ${Math.max(...samples.map((s) => s.rss)).toFixed(1)} MiB,` +
    ` second half ${Math.min(...secondHalf).toFixed(1)} to ${Math.max(...secondHalf).toFixed(1)} MiB`);
}
controlAgent.destroy();
rmSync(pki, { recursive: true, force: true });
const pick = (key) => median(results.map((x) => x[key]));
console.log(`chat_flood: bridge ${pick('steady').toFixed(1)} msg/s, direct ${pick('directRate').toFixed(1)} msg/s, ratio ${pick('ratio').toFixed(2)}, connections per 1000 requests ${pick('perThousand').toFixed(1)}`);

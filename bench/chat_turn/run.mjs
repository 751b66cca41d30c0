// Chat turn latency: a Slack message pushed by the fake Slack until its session/prompt reaches the
// agent, through the built vrell-acp (bound conversation), against the same prompt written to the
// same agent directly over stdio in the same run; then a message with a 7 MB file, and the bridge's
// resident memory over many messages to 17 conversations.
//
//   node bench/chat_turn/run.mjs [build/bin/vrell-acp] [messages=300] [flood=10000]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv[2]) process.env.VRELL_BIN_DIR = path.dirname(path.resolve(process.argv[2]));
const messages = Number(process.argv[3] ?? 300);
const flood = Number(process.argv[4] ?? 10000);
const { startChat, waitFor } = await import('../../bridge/tests/chat_support.mjs');

const agent = path.join(here, 'agent.mjs');
const now = () => performance.timeOrigin + performance.now();
const pct = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;
const readLog = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
const rss = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
};

// --- the direct road: the agent on stdio, written to by this process
async function direct(prompts) {
  const dir = mkdtempSync(path.join(tmpdir(), 'bench-direct-'));
  const logFile = path.join(dir, 'agent.log');
  const child = spawn(process.execPath, [agent], { env: { ...process.env, BENCH_AGENT_LOG: logFile }, stdio: ['pipe', 'pipe', 'inherit'] });
  let buffer = '';
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const m = JSON.parse(line);
      if (m.id !== undefined && !m.method) waiters.shift()?.(m);
    }
  });
  let id = 0;
  const call = (method, params) =>
    new Promise((resolve) => {
      waiters.push(resolve);
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }) + '\n');
    });
  await call('initialize', { protocolVersion: 1, clientCapabilities: {} });
  const { result } = await call('session/new', { cwd: dir, mcpServers: [] });
  const times = [];
  for (const prompt of prompts) {
    const seen = readLog(logFile).length;
    const start = now();
    await call('session/prompt', { sessionId: result.sessionId, prompt });
    times.push(readLog(logFile)[seen].at - start);
  }
  child.stdin.end();
  rmSync(dir, { recursive: true, force: true });
  return times;
}

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const logFile = path.join(mkdtempSync(path.join(tmpdir(), 'bench-chat-')), 'agent.log');
const chat = await startChat(t, { agent, env: { BENCH_AGENT_LOG: logFile, VRELL_ACP_MAX_WORKERS: '17', VRELL_LOG: 'vrell_acp=warn' } });
const child = chat.child;
let ts = 1;
const nextTs = () => `${1000 + ts++}.000001`;

// Warm-up: the conversation's set-up.
await chat.dm('warm up', nextTs());
await chat.slack.waitFor('chat.postMessage', 1);

const bridged = [];
const sentPrompts = [];
for (let i = 0; i < messages; i++) {
  const seen = readLog(logFile).length;
  const posted = chat.slack.calls('chat.postMessage').length;
  const start = now();
  chat.slack.push(chat.slack.dm({ text: `message ${i}`, ts: nextTs() }));
  const arrival = await waitFor(() => readLog(logFile)[seen], 'the prompt');
  bridged.push(arrival.at - start);
  await chat.slack.waitFor('chat.postMessage', posted + 1);
  sentPrompts.push(arrival.bytes);
}
// The direct road gets prompts of the same sizes.
const directTimes = await direct(sentPrompts.map((bytes) => [{ type: 'text', text: 'x'.repeat(Math.max(1, bytes - 120)) }]));
console.log(`bound conversation, ${messages} messages: message in -> session/prompt at the agent`);
console.log(`  bridge  p50 ${fmt(pct(bridged, 50))}  p99 ${fmt(pct(bridged, 99))}`);
console.log(`  direct  p50 ${fmt(pct(directTimes, 50))}  p99 ${fmt(pct(directTimes, 99))}`);
console.log(`  added   p50 ${fmt(pct(bridged, 50) - pct(directTimes, 50))}  p99 ${fmt(pct(bridged, 99) - pct(directTimes, 99))}`);

// A 7 MB file.
const bytes = Buffer.alloc(7_000_000, 0x5a);
chat.slack.addFile({ id: 'F7', name: 'big.bin', mimetype: 'application/octet-stream', bytes });
const bigBridge = [];
for (let i = 0; i < 3; i++) {
  const seen = readLog(logFile).length;
  const posted = chat.slack.calls('chat.postMessage').length;
  const start = now();
  chat.slack.push(chat.slack.dm({ text: 'file', ts: nextTs(), subtype: 'file_share', files: [{ id: 'F7', name: 'big.bin', mimetype: 'application/octet-stream', size: bytes.length }] }));
  const arrival = await waitFor(() => readLog(logFile)[seen], 'the prompt with the file');
  bigBridge.push(arrival.at - start);
  await chat.slack.waitFor('chat.postMessage', posted + 1);
}
const blob = bytes.toString('base64');
const bigDirect = await direct([0, 1, 2].map(() => [
  { type: 'text', text: 'file' },
  { type: 'resource', resource: { uri: 'urn:slack:file:F7', mimeType: 'application/octet-stream', blob } },
]));
console.log(`7 MB file: bridge median ${fmt(pct(bigBridge, 50))} (download and base64 included), direct median ${fmt(pct(bigDirect, 50))}, ratio ${(pct(bigBridge, 50) / pct(bigDirect, 50)).toFixed(2)}`);

// Resident memory over many messages to 17 conversations.
const channels = Array.from({ length: 17 }, (_, i) => `D${i + 1}`);
const sample = [];
let sent = 0;
const posted0 = chat.slack.calls('chat.postMessage').length;
while (sent < flood) {
  const round = channels.slice(0, Math.min(channels.length, flood - sent));
  for (const channel of round) chat.slack.push(chat.slack.dm({ text: `flood ${sent}`, ts: nextTs(), channel }));
  sent += round.length;
  await chat.slack.waitFor('chat.postMessage', posted0 + sent, 120000);
  if (sent === round.length * 6 || sent % 1700 === 0 || sent >= flood) sample.push([sent, rss(child.pid)]);
}
console.log(`resident memory of vrell-acp over ${flood} messages to 17 conversations (messages: MiB):`);
console.log('  ' + sample.map(([n, mib]) => `${n}: ${mib.toFixed(1)}`).join(', '));

for (const fn of cleanups.reverse()) await fn();
rmSync(path.dirname(logFile), { recursive: true, force: true });
process.exit(0);

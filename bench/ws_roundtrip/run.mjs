// What the WebSocket link adds to a prompt round trip, and how it streams.
//
//   node bench/ws_roundtrip/run.mjs [path/to/vrell-acp] [prompts]
//   (build/bin/ws_copy_relay in place of vrell-acp measures the floor: a relay that only copies;
//   WS_ROUNDTRIP_ONLY=1 runs the round trips alone, for instruction counts that differ only by them)
//
// 1. Latency: p50/p99 of prompt round trips from the fake backend through vrell-acp to the echo
//    agent and back, against the same agent driven directly over its stdio. Beside it, what
//    vrell-acp itself spent per round trip (CPU time and context switches of its threads), which
//    a loaded machine disturbs far less than the times.
// 2. Streaming: session/update notifications per second reaching the backend from one prompt that
//    streams many updates (the pool fingerprints every session's history as it goes).
// 3. Back-pressure: resident memory of vrell-acp while the backend stops reading and the agent keeps
//    streaming; it should level off (bounded queues) instead of growing with the stream.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { agentScript, openBridgedSession } from './bridged_session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] ?? path.join(process.env.VRELL_BIN_DIR ?? path.join(here, '../../build/bin'), 'vrell-acp');
const prompts = Number(process.argv[3] ?? 500);

function rssKb(pid) {
  try {
    return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// CPU nanoseconds and context switches of every thread of a process so far.
function threadUsage(pid) {
  let cpuNs = 0;
  let switches = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      cpuNs += Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      switches += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)?.[1] ?? 0);
      switches += Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)?.[1] ?? 0);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return { cpuNs, switches };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { p50: +percentile(sorted, 50).toFixed(3), p99: +percentile(sorted, 99).toFixed(3) };
}

// The agent on its own: ndjson over stdio, one prompt at a time.
async function direct(count) {
  const child = spawn(process.execPath, [agentScript], { stdio: ['pipe', 'pipe', 'inherit'] });
  let buffer = '';
  const waiters = new Map();
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      if (msg.id !== undefined && !msg.method) waiters.get(msg.id)?.(msg);
    }
  });
  let id = 0;
  const call = (method, params) =>
    new Promise((resolve) => {
      const n = ++id;
      waiters.set(n, resolve);
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: n, method, params }) + '\n');
    });
  await call('initialize', { protocolVersion: 1, clientCapabilities: {} });
  const { result } = await call('session/new', { cwd: here, mcpServers: [] });
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await call('session/prompt', { sessionId: result.sessionId, prompt: [{ type: 'text', text: `p${i}` }] });
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  child.kill();
  return samples;
}

async function bridged(count) {
  const { child, conn, call, nextId, sessionId: native, close } = await openBridgedSession(bin);
  try {
    const samples = [];
    const before = threadUsage(child.pid);
    for (let i = 0; i < count; i++) {
      const start = process.hrtime.bigint();
      await call('session/prompt', { sessionId: native, prompt: [{ type: 'text', text: `p${i}` }] });
      samples.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    const after = threadUsage(child.pid);
    const perTrip = {
      cpuUs: +((after.cpuNs - before.cpuNs) / 1e3 / count).toFixed(1),
      switches: +((after.switches - before.switches) / count).toFixed(2),
    };

    if (process.env.WS_ROUNDTRIP_ONLY === '1') return { samples, perTrip, streamed: { updates: 0, perSecond: 0 }, rss: [] };

    // Streaming rate.
    const updates = 20000;
    const mark = conn.messages.length;
    const streamStart = process.hrtime.bigint();
    await call('session/prompt', { sessionId: native, prompt: [{ type: 'text', text: `stream:${updates}:200` }] });
    const seconds = Number(process.hrtime.bigint() - streamStart) / 1e9;
    const seen = conn.messages.slice(mark).filter((m) => m.json?.method === 'session/update').length;

    // Back-pressure: stop reading, stream a lot, watch the bridge's memory.
    const rss = [];
    conn.ws._socket.pause();
    const big = `stream:200000:1024`;
    conn.send({ jsonrpc: '2.0', id: nextId(), method: 'session/prompt', params: { sessionId: native, prompt: [{ type: 'text', text: big }] } });
    for (let i = 0; i < 10; i++) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      rss.push(rssKb(child.pid));
    }
    conn.ws._socket.resume();
    return { samples, perTrip, streamed: { updates: seen, perSecond: Math.round(seen / seconds) }, rss };
  } finally {
    await close();
  }
}

const alone = await direct(prompts);
const linked = await bridged(prompts);
const a = summary(alone);
const b = summary(linked.samples);
console.table([
  { road: 'agent directly', 'p50 ms': a.p50, 'p99 ms': a.p99 },
  { road: 'backend → vrell-acp → agent', 'p50 ms': b.p50, 'p99 ms': b.p99 },
  { road: 'added by the link', 'p50 ms': +(b.p50 - a.p50).toFixed(3), 'p99 ms': +(b.p99 - a.p99).toFixed(3) },
]);
console.log(`vrell-acp per round trip: ${linked.perTrip.cpuUs} µs CPU, ${linked.perTrip.switches} context switches`);
console.log(`streamed updates: ${linked.streamed.updates} at ${linked.streamed.perSecond}/s`);
console.log(`vrell-acp RSS (kB) every 0.5 s while the backend does not read: ${linked.rss.join(' ')}`);

// `tools/call` round trips of the loopback MCP server of vrell-acp against the MCP SDK's TypeScript
// server, with the same load driver: a trivial well-formed `host_exec` (no host runtime) at 1, 16
// and 64 sessions, each session one keep-alive connection calling back to back. A canned node
// server that does no MCP work shows what the driver reaches beyond the reference's rates. First
// memory: RSS growth per idle session over 1,000 sessions; last the peak of one 4 MiB capture.
//
//   node bench/mcp_calls/run.mjs [path/to/vrell-acp]   (or: cmake --build build --target bench_mcp_calls)
import { spawn } from 'node:child_process';
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startBridge } from '../../bridge/tests/mcp_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv[2]) process.env.VRELL_BIN_DIR = path.dirname(process.argv[2]);
const seconds = Number(process.env.BENCH_SECONDS ?? 3);
const call = JSON.stringify({
  jsonrpc: '2.0', id: 2, method: 'tools/call',
  params: { name: 'host_exec', arguments: { exposure: '0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d' } },
});

function request(agent, port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent, headers: { ...headers, 'content-length': Buffer.byteLength(body) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const baseHeaders = (auth) => ({ accept: 'application/json, text/event-stream', 'content-type': 'application/json', ...(auth ? { authorization: auth } : {}) });

async function openSession(port, auth, agent) {
  const init = await request(agent, port, baseHeaders(auth), JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
  }));
  if (init.status !== 200) throw new Error(`initialize: ${init.status} ${init.body}`);
  const session = init.headers['mcp-session-id'];
  const headers = { ...baseHeaders(auth), 'mcp-session-id': session ?? '', 'mcp-protocol-version': '2025-11-25' };
  await request(agent, port, headers, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  return headers;
}

async function load(port, auth, sessions) {
  const agents = [];
  const clients = [];
  for (let i = 0; i < sessions; i++) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    agents.push(agent);
    clients.push({ agent, headers: await openSession(port, auth, agent) });
  }
  const latencies = [];
  const end = performance.now() + seconds * 1000;
  await Promise.all(clients.map(async ({ agent, headers }) => {
    while (performance.now() < end) {
      const t0 = performance.now();
      const res = await request(agent, port, headers, call);
      latencies.push(performance.now() - t0);
      if (res.status !== 200 || !res.body.includes('Hosted runtime required')) throw new Error(`call: ${res.status} ${res.body}`);
    }
  }));
  for (const agent of agents) agent.destroy();
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { rate: latencies.length / seconds, p50: pick(0.5), p99: pick(0.99) };
}

// A child node process serving `script`, once it has printed its port.
async function serverProcess(script) {
  const child = spawn(process.execPath, [path.join(here, script)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = Number(await new Promise((resolve) => child.stdout.once('data', (d) => resolve(String(d).trim()))));
  return { child, port };
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rss: Number(/VmRSS:\s+(\d+)/.exec(status)[1]), hwm: Number(/VmHWM:\s+(\d+)/.exec(status)[1]) };
}

async function idleGrowth(pid, port, auth) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  for (let i = 0; i < 50; i++) await openSession(port, auth, agent);  // warm up
  const before = rssKiB(pid).rss;
  for (let i = 0; i < 1000; i++) await openSession(port, auth, agent);
  const after = rssKiB(pid).rss;
  agent.destroy();
  return ((after - before) * 1024) / 1000;
}

const format = (r) => `${r.rate.toFixed(0).padStart(7)} calls/s  p50 ${r.p50.toFixed(3)} ms  p99 ${r.p99.toFixed(3)} ms`;

const bridge = await startBridge();
const auth = `Bearer ${bridge.key}`;
const { child: ts, port: tsPort } = await serverProcess('ts_server.mjs');
const canned = await serverProcess('canned_server.mjs');

try {
  // Memory first, on fresh processes, before load leaves freed memory for new sessions to reuse.
  const oursIdle = await idleGrowth(bridge.child.pid, bridge.port, auth);
  const theirsIdle = await idleGrowth(ts.pid, tsPort, undefined);
  console.log(`idle session growth: vrell-acp ${oursIdle.toFixed(0)} B, TypeScript SDK ${theirsIdle.toFixed(0)} B (${(oursIdle / theirsIdle).toFixed(3)} of theirs)`);
  console.log(`tools/call round trips, ${seconds} s per run`);
  for (const sessions of [1, 16, 64]) {
    const driver = await load(canned.port, undefined, sessions);
    const ours = await load(bridge.port, auth, sessions);
    const theirs = await load(tsPort, undefined, sessions);
    console.log(`${String(sessions).padStart(2)} sessions  driver ceiling ${format(driver)}`);
    console.log(`            vrell-acp      ${format(ours)}`);
    console.log(`            TypeScript SDK ${format(theirs)}`);
    console.log(`            throughput ${(ours.rate / theirs.rate).toFixed(1)}x, p50 ${(ours.p50 / theirs.p50).toFixed(2)} of theirs`);
  }

  // One 4 MiB body whose 1 MiB artifact is captured; the rest is padding in the call's `_meta`.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const headers = await openSession(bridge.port, auth, agent);
  const artifact = JSON.stringify({ v: 1, data: { text: 'x'.repeat(1024 * 1024 - 40) } });
  const head = `{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"targetSessionId":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","requestId":"r","artifact":${artifact}},"_meta":{"pad":"`;
  const tail = '"}}}';
  const body = head + 'p'.repeat(4 * 1024 * 1024 - head.length - tail.length) + tail;
  writeFileSync(`/proc/${bridge.child.pid}/clear_refs`, '5');
  const before = rssKiB(bridge.child.pid).rss;
  const res = await request(agent, bridge.port, headers, body);
  const peak = rssKiB(bridge.child.pid).hwm;
  agent.destroy();
  if (!res.body.includes('materialize_artifact')) throw new Error(`capture call: ${res.body.slice(0, 300)}`);
  console.log(`4 MiB capture: status ${res.status}, peak growth ${(((peak - before) * 1024) / body.length).toFixed(2)}x the body`);
} finally {
  ts.kill();
  canned.child.kill();
  await bridge.stop();
}

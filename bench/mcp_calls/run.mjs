// `tools/call` round trips of the loopback MCP server of vrell-acp against the MCP SDK's TypeScript
// server, with the same load driver: a trivial well-formed `host_exec` (no host runtime) at 1, 16
// and 64 sessions, each session one keep-alive connection calling back to back. The driver is
// bench_mcp_driver (C++, a thread per session, blocking sockets); its ceiling is measured in the
// same run against its canned server (no MCP work), and must be at least twice the rate of the
// server it drives, else the figure is the driver's and is marked so. Beside throughput, each
// server's CPU time per call (/proc, all threads): the fair figure of what a call costs, whatever
// the driver. First memory: RSS growth per idle session over 1,000 sessions; last the peak of one
// 4 MiB capture. See README.md.
//
//   node bench/mcp_calls/run.mjs [path/to/vrell-acp]   (or: cmake --build build --target bench_mcp_calls)
//   BENCH_SECONDS (default 3) per run, BENCH_ROUNDS (default 3) interleaved rounds, medians.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// Before the support module is loaded: it reads the directory when it loads.
if (process.argv[2]) process.env.VRELL_BIN_DIR = path.dirname(path.resolve(process.argv[2]));
const { startBridge } = await import('../../bridge/tests/mcp_support.mjs');
const binDir = process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin');
const driverBin = path.join(binDir, 'bench_mcp_driver');
const seconds = Number(process.env.BENCH_SECONDS ?? 3);
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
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

// The server's CPU time (user and system, all threads), in seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// One run of the driver against `port`; the server's CPU per call when its pid is given.
async function load(port, auth, sessions, pid) {
  const cpu = pid ? cpuSeconds(pid) : 0;
  const child = spawn(driverBin, ['drive', String(port), String(sessions), String(seconds), ...(auth ? [auth] : [])], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`driver failed (${code})`);
  const r = JSON.parse(out);
  r.serverCpuUs = pid ? ((cpuSeconds(pid) - cpu) * 1e6) / r.calls : null;
  r.driverCpuUs = (r.cpu * 1e6) / r.calls;
  return r;
}

// A child process serving, once it has printed its port.
async function serverProcess(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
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

const format = (r) => `${r.rate.toFixed(0).padStart(7)} calls/s  p50 ${r.p50.toFixed(3)} ms  p99 ${r.p99.toFixed(3)} ms` +
  (r.serverCpuUs === null ? '' : `  server CPU ${r.serverCpuUs.toFixed(1)} us/call`);
const median = (runs, key) => [...runs].sort((x, y) => x[key] - y[key])[Math.floor(runs.length / 2)][key];
const summary = (runs) => ({ rate: median(runs, 'rate'), p50: median(runs, 'p50'), p99: median(runs, 'p99'),
  serverCpuUs: runs[0].serverCpuUs === null ? null : median(runs, 'serverCpuUs') });

const bridge = await startBridge();
const auth = bridge.key;
// The capture's publication is answered as the agents backend would.
bridge.conn.answerAttachments((json) => {
  if (json.type === 'attachmentContext')
    return { ok: true, sessionId: json.sessionId, nativeSessionId: 'native-1', cwd: bridge.dir, artifactPublish: true };
  if (json.type === 'attachmentPublish') return { ok: true, stored: json.file.name };
  const artifactId = randomUUID();
  return { ok: true, sessionId: json.sessionId, requestId: json.requestId, rev: 1, artifactId,
    uri: `https://app.example/w/sessions/${json.sessionId}/artifacts/${artifactId}/revisions/1` };
});
const { child: ts, port: tsPort } = await serverProcess(process.execPath, [path.join(here, 'ts_server.mjs')]);
const canned = await serverProcess(driverBin, ['canned']);

try {
  // Memory first, on fresh processes, before load leaves freed memory for new sessions to reuse.
  const oursIdle = await idleGrowth(bridge.child.pid, bridge.port, `Bearer ${auth}`);
  const theirsIdle = await idleGrowth(ts.pid, tsPort, undefined);
  console.log(`idle session growth: vrell-acp ${oursIdle.toFixed(0)} B, TypeScript SDK ${theirsIdle.toFixed(0)} B (${(oursIdle / theirsIdle).toFixed(3)} of theirs)`);
  console.log(`tools/call round trips, ${seconds} s per run, medians of ${rounds} interleaved rounds`);
  for (const sessions of [1, 16, 64]) {
    const runs = { driver: [], ours: [], theirs: [] };
    for (let r = 0; r < rounds; r++) {
      runs.driver.push(await load(canned.port, undefined, sessions, null));
      runs.ours.push(await load(bridge.port, auth, sessions, bridge.child.pid));
      runs.theirs.push(await load(tsPort, undefined, sessions, ts.pid));
    }
    const [driver, ours, theirs] = [summary(runs.driver), summary(runs.ours), summary(runs.theirs)];
    const headroom = driver.rate / ours.rate;
    console.log(`${String(sessions).padStart(2)} sessions  driver ceiling ${format(driver)}  (${headroom.toFixed(1)}x vrell-acp's rate${headroom < 2 ? ': BELOW 2x, the driver limits these figures' : ''}; driver CPU ${median(runs.ours, 'driverCpuUs').toFixed(1)} us/call)`);
    console.log(`            vrell-acp      ${format(ours)}`);
    console.log(`            TypeScript SDK ${format(theirs)}`);
    console.log(`            throughput ${(ours.rate / theirs.rate).toFixed(1)}x, p50 ${(ours.p50 / theirs.p50).toFixed(2)} of theirs, server CPU per call ${(ours.serverCpuUs / theirs.serverCpuUs).toFixed(3)} of theirs (${(theirs.serverCpuUs / ours.serverCpuUs).toFixed(1)}x less)`);
  }

  // One 4 MiB body whose 1 MiB artifact is captured; the rest is padding in the call's `_meta`.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const headers = await openSession(bridge.port, `Bearer ${auth}`, agent);
  const artifact = JSON.stringify({ v: 1, data: { text: 'x'.repeat(1024 * 1024 - 40) } });
  const head = `{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"targetSessionId":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","requestId":"r","artifact":${artifact}},"_meta":{"pad":"`;
  const tail = '"}}}';
  const body = head + 'p'.repeat(4 * 1024 * 1024 - head.length - tail.length) + tail;
  writeFileSync(`/proc/${bridge.child.pid}/clear_refs`, '5');
  const before = rssKiB(bridge.child.pid).rss;
  const res = await request(agent, bridge.port, headers, body);
  const peak = rssKiB(bridge.child.pid).hwm;
  agent.destroy();
  if (res.status !== 200 || !res.body.includes('"isError":false')) throw new Error(`capture call: ${res.status} ${res.body.slice(0, 300)}`);
  console.log(`4 MiB capture: status ${res.status}, peak growth ${(((peak - before) * 1024) / body.length).toFixed(2)}x the body`);
} finally {
  ts.kill();
  canned.child.stdin.end();
  await bridge.stop();
}

// One backend call at a time: 1,000 sequential list-deployments calls through the SDK's backend
// client to a local HTTPS server, against Node's https with keepAlive: true on the same server in
// the same run, and the client's former way (a new connection per call). Rounds are interleaved
// (kept, Node, fresh; three times) and the median of the rounds is printed.
//
//   node bench/backend_call/run.mjs build-rel/bin/bench_backend_call [calls=1000] [rounds=3]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { localhostPki } from '../localhost_pki.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.resolve(process.argv[2] ?? 'build-rel/bin/bench_backend_call');
const calls = Number(process.argv[3] ?? 1000);
const rounds = Number(process.argv[4] ?? 3);

// A CA and a certificate for localhost.
const dir = localhostPki('bench-backend-');
const ca = readFileSync(path.join(dir, 'ca.pem'));

const server = spawn(process.execPath, [path.join(here, 'server.mjs'), path.join(dir, 'server.pem'), path.join(dir, 'server.key')], { stdio: ['pipe', 'pipe', 'inherit'] });
const [port] = await once(createInterface({ input: server.stdout }), 'line');
const base = `https://localhost:${port.trim()}`;

const percentile = (v, q) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(q * v.length))];
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function sdk(mode) {
  const child = spawn(bin, [base, String(calls), mode], { env: { ...process.env, SSL_CERT_FILE: path.join(dir, 'ca.pem') }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`bench_backend_call ${mode} failed`);
  return JSON.parse(out.trim());
}

// Node's https with a keep-alive agent: the same GET, body read whole and parsed.
async function node() {
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca });
  const get = () =>
    new Promise((resolve, reject) => {
      https.get(`${base}/agents/deployments`, { agent, headers: { authorization: 'Bearer sk-bench' } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(String(res.statusCode)))));
      }).on('error', reject);
    });
  for (let i = 0; i < 20; i++) await get();
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    await get();
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  agent.destroy();
  return { p50: percentile(times, 0.5), p99: percentile(times, 0.99) };
}

const seen = { kept: [], node: [], fresh: [] };
for (let r = 0; r < rounds; r++) {
  seen.kept.push(await sdk('kept'));
  seen.node.push(await node());
  seen.fresh.push(await sdk('fresh'));
  console.log(`round ${r + 1}: sdk kept p50 ${seen.kept.at(-1).p50.toFixed(0)} us p99 ${seen.kept.at(-1).p99.toFixed(0)} us` +
    ` (${seen.kept.at(-1).connections} connections); node keepAlive p50 ${seen.node.at(-1).p50.toFixed(0)} us p99 ${seen.node.at(-1).p99.toFixed(0)} us;` +
    ` new connection per call p50 ${seen.fresh.at(-1).p50.toFixed(0)} us p99 ${seen.fresh.at(-1).p99.toFixed(0)} us`);
}
server.stdin.end();
rmSync(dir, { recursive: true, force: true });
const m = (list, key) => median(list.map((x) => x[key]));
const ratio = median(seen.kept.map((k, i) => k.p50 / seen.node[i].p50));
console.log(`backend_call: sdk kept p50 ${m(seen.kept, 'p50').toFixed(0)} us p99 ${m(seen.kept, 'p99').toFixed(0)} us; ` +
  `node keepAlive p50 ${m(seen.node, 'p50').toFixed(0)} us p99 ${m(seen.node, 'p99').toFixed(0)} us; ` +
  `new connection per call p50 ${m(seen.fresh, 'p50').toFixed(0)} us p99 ${m(seen.fresh, 'p99').toFixed(0)} us; ` +
  `p50 ratio sdk/node ${ratio.toFixed(2)}`);

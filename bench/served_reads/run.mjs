// Served reads an agent never drains: in WebSocket mode one worker's agent asks its client (the
// bridge) to read a 60 MB file 30 times and stops reading its input, while another session's user
// prompts on another worker every half second. Reports the bridge's peak resident memory, its
// memory at the end, and the other user's turn times (median and worst) during the flood.
//
// The anchor is the figure the bridge must meet: peak resident memory under 300 MB and the other
// user's turn under 1 s, as without the flood. Given a second build (the one before the bound on
// answers in flight), both run the same load, interleaved, each `runs` times; medians are shown.
//
//   node bench/served_reads/run.mjs <vrell-acp> [<vrell-acp before>] [runs=3] [seconds=20]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const agent = path.resolve(here, '../../bridge/tests/agents/callback_agent.mjs');
const builds = [process.argv[2], process.argv[3]].filter((b) => b && !/^\d+$/.test(b)).map((b) => path.resolve(b));
const numbers = process.argv.slice(2).filter((a) => /^\d+$/.test(a)).map(Number);
const runs = numbers[0] ?? 3;
const seconds = numbers[1] ?? 20;
const READS = 30;
const FILE_MB = 60;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const status = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function once_(bin, file, dir) {
  const backend = await startFakeAgentsBackend();
  const env = { ...process.env };
  for (const name of ['VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'VRELL_LOG', 'VRELL_AGENTS_API_KEY']) delete env[name];
  const child = spawn(bin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${agent}`], {
    env, cwd: dir, stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = once(child, 'exit');
  try {
    const conn = await backend.nextConnection();
    await conn.nextMessage();
    let nextId = 1;
    const request = (method, params, timeoutMs = 120000) => {
      const id = nextId++;
      conn.send({ jsonrpc: '2.0', id, method, params });
      return conn.response(id, { timeoutMs });
    };
    const open = async () => {
      const id = nextId++;
      conn.send({ type: 'sessionSetup', requestId: id, connectionId: randomUUID(), sessionId: randomUUID(), nativeSessionId: null, source: null });
      conn.send({ jsonrpc: '2.0', id, method: 'session/new', params: { cwd: dir, mcpServers: [] } });
      return (await conn.response(id)).result.sessionId;
    };
    await request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const flooder = await open();
    const user = await open();
    const turn = async () => {
      const start = performance.now();
      const answer = await request('session/prompt', { sessionId: user, prompt: [{ type: 'text', text: 'hello' }] });
      if (!answer.result) throw new Error(JSON.stringify(answer));
      return performance.now() - start;
    };
    for (let i = 0; i < 3; i++) await turn();
    const quiet = [];
    for (let i = 0; i < 5; i++) quiet.push(await turn());
    const before = status(child.pid, 'VmRSS');

    conn.send({ jsonrpc: '2.0', id: nextId++, method: 'session/prompt', params: { sessionId: flooder, prompt: [{ type: 'text', text: `flood ${file} ${READS}` }] } });
    const turns = [];
    let peak = 0;
    const sampler = setInterval(() => (peak = Math.max(peak, status(child.pid, 'VmRSS'))), 50);
    const end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
      turns.push(await turn());
      await sleep(500);
    }
    clearInterval(sampler);
    return {
      quiet: median(quiet),
      median: median(turns),
      worst: Math.max(...turns),
      peak: Math.max(peak, status(child.pid, 'VmHWM')),
      before,
      after: status(child.pid, 'VmRSS'),
    };
  } finally {
    child.kill('SIGKILL');
    await exited;
    await backend.close();
  }
}

const dir = mkdtempSync(path.join(tmpdir(), 'served-reads-'));
try {
  const file = path.join(dir, 'big.txt');
  const line = `${'lorem ipsum dolor sit amet '.repeat(3)}\n`;
  writeFileSync(file, line.repeat(Math.ceil((FILE_MB * 1e6) / line.length)));
  const results = builds.map(() => []);
  for (let r = 0; r < runs; r++) {
    for (let b = 0; b < builds.length; b++) {
      const result = await once_(builds[b], file, dir);
      results[b].push(result);
      console.log(`run ${r + 1} ${builds[b]}: ${JSON.stringify(Object.fromEntries(Object.entries(result).map(([k, v]) => [k, Math.round(v)])))}`);
    }
  }
  for (let b = 0; b < builds.length; b++) {
    const m = (key) => Math.round(median(results[b].map((x) => x[key])));
    console.log(`\n${builds[b]} (median of ${runs}, ${READS} reads of a ${FILE_MB} MB file, ${seconds} s):`);
    console.log(`  peak RSS ${m('peak')} MB (before the flood ${m('before')} MB, at the end ${m('after')} MB)`);
    console.log(`  other user's turn: quiet ${m('quiet')} ms; during the flood median ${m('median')} ms, worst ${m('worst')} ms`);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

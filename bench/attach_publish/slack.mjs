// attach_file through the Slack destination: vrell-acp in Slack chat mode in front of the fake
// Slack and the fake agents backend, a real SDK agent calling attach_file mid-turn (one DM turn per
// round, the tool call timed in the agent), against curl posting the same bytes to the same fake's
// upload step, round by round in the same run, for 1 and 50 MiB. Goal: at least 0.5x curl's MB/s.
// curl is timed as a whole run (process start included) and by its own transfer time; the goal
// reads the first, the second is shown for reference.
//
//   VRELL_BIN_DIR=build/bin node bench/attach_publish/slack.mjs   (BENCH_ROUNDS, default 5)
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { startChat } from '../../bridge/tests/chat_support.mjs';
import { freePort, waitForPort } from '../../bridge/tests/mcp_support.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

const cleanups = [];
const context = { after: (fn) => cleanups.push(fn) };
const dir = mkdtempSync(path.join(tmpdir(), 'bench-slack-attach-'));
try {
  // The host hands its MCP entry only to an agent launched as `opencode`.
  const launcher = path.join(dir, 'opencode');
  writeFileSync(launcher, `#!/bin/sh\nexec '${process.execPath}' '${path.join(here, 'slack_agent.mjs')}' "$@"\n`, { mode: 0o755 });
  const agentLog = path.join(dir, 'agent.log');
  writeFileSync(agentLog, '');
  const port = await freePort();
  const chat = await startChat(context, {
    command: launcher,
    env: { VRELL_AGENTS_API_KEY: 'bench-key', VRELL_ACP_MCP_PORT: String(port), VRELL_AGENTS_API_BASE: 'http://127.0.0.1:9/', BENCH_AGENT_LOG: agentLog },
  });
  await waitForPort(port);
  chat.backend.connections[0].answerAttachments((json) =>
    ({ ok: true, sessionId: json.sessionId, source: 'slack', nativeSessionId: `native-${json.sessionId}` }));
  const uploadUrl = `http://127.0.0.1:${chat.slack.port}/upload/Fcurl`;
  let turn = 0;

  // One DM turn whose agent attaches `file`: the tool call's milliseconds.
  async function attachOnce(file, bytes) {
    chat.slack.requests.length = 0; // the fake keeps every upload's bytes
    turn += 1;
    await chat.dm(`bench:${file}`, `${1000 + turn}.000001`);
    const post = await chat.slack.waitFor('chat.postMessage', 1, 600000);
    const [upload] = chat.slack.calls('upload');
    if (!upload || upload.bytes.length !== bytes) throw new Error(`no upload of ${bytes} bytes: ${post.json.text}\n${chat.output()}`);
    const lines = readFileSync(agentLog, 'utf8').split('\n').filter(Boolean);
    const last = JSON.parse(lines[lines.length - 1]);
    if (last.result.isError) throw new Error(last.result.content[0].text);
    return last.ms;
  }

  // curl posting the file to the fake's upload step: the whole run and curl's own transfer time.
  async function curlOnce(file, bytes) {
    chat.slack.requests.length = 0;
    const start = performance.now();
    const { stdout } = await run('curl', ['-sS', '-o', '/dev/null', '-w', '%{time_total}', '-X', 'POST', '-H', 'Expect:',
      '-H', 'Content-Type: application/octet-stream', '-T', file, uploadUrl]);
    const wall = performance.now() - start;
    const [upload] = chat.slack.calls('upload');
    if (!upload || upload.bytes.length !== bytes) throw new Error('curl upload not received');
    return { wall, transfer: Number(stdout) * 1000 };
  }

  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  for (const mib of [1, 50]) {
    const file = path.join(dir, `f${mib}.bin`);
    const bytes = mib * 1024 * 1024;
    writeFileSync(file, Buffer.alloc(bytes, 0x5a));
    await attachOnce(file, bytes); // warm-up: the file is in the page cache for both
    const attach = [];
    const wall = [];
    const transfer = [];
    for (let i = 0; i < rounds; i++) {
      attach.push(await attachOnce(file, bytes));
      const curl = await curlOnce(file, bytes);
      wall.push(curl.wall);
      transfer.push(curl.transfer);
    }
    const rate = (ms) => mib / (ms / 1000);
    const a = rate(median(attach));
    const w = rate(median(wall));
    const x = rate(median(transfer));
    console.log(`slack ${mib} MiB: attach_file ${a.toFixed(1)} MiB/s, curl ${w.toFixed(1)} MiB/s (transfer alone ${x.toFixed(1)}), ratio ${(a / w).toFixed(2)} (${(a / x).toFixed(2)} against the transfer; medians of ${rounds})`);
  }
} finally {
  for (const fn of cleanups.reverse()) await fn();
  rmSync(dir, { recursive: true, force: true });
}

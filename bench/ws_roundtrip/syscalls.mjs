// System calls vrell-acp makes per prompt round trip, counted by `strace -c` attached only around
// the round trips (after a warm-up).
//
//   node bench/ws_roundtrip/syscalls.mjs [path/to/vrell-acp] [prompts]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { openBridgedSession } from './bridged_session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] ?? path.join(process.env.VRELL_BIN_DIR ?? path.join(here, '../../build/bin'), 'vrell-acp');
const prompts = Number(process.argv[3] ?? 1000);

const { child, call, sessionId, close } = await openBridgedSession(bin);
const dir = mkdtempSync(path.join(tmpdir(), 'ws-syscalls-'));
try {
  const prompt = (i) => call('session/prompt', { sessionId, prompt: [{ type: 'text', text: `p${i}` }] });
  for (let i = 0; i < 100; i++) await prompt(i);

  const out = path.join(dir, 'strace.txt');
  const tracer = spawn('strace', ['-c', '-f', '-o', out, '-p', String(child.pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
  // strace reports each thread it attached to on stderr; the first report means it is in place.
  await once(tracer.stderr, 'data');
  await new Promise((resolve) => setTimeout(resolve, 500));
  for (let i = 0; i < prompts; i++) await prompt(i);
  tracer.kill('SIGINT');
  await once(tracer, 'exit');
  const rows = [];
  for (const line of readFileSync(out, 'utf8').split('\n')) {
    const cells = line.trim().split(/\s+/);
    if (cells.length < 5 || !/^\d/.test(cells[0])) continue;
    const calls = Number(cells[3]);
    const name = cells[cells.length - 1];
    rows.push({ syscall: name, 'per round trip': +(calls / prompts).toFixed(2) });
  }
  const total = rows.find((r) => r.syscall === 'total');
  console.table(rows.filter((r) => r.syscall !== 'total' && r['per round trip'] >= 0.05));
  console.log(`system calls per round trip: ${total?.['per round trip']}`);
} finally {
  await close();
  rmSync(dir, { recursive: true, force: true });
}

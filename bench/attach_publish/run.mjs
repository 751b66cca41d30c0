// attach_file on the backend road of vrell-acp (read, SHA-256, flushed `.outbox` copy, envelope,
// the fake backend's answer) against a plain copy of the same file with fdatasync in the same run,
// for 1 and 50 MiB; then vrell-acp's peak-memory growth (VmHWM) over one 50 MiB call. Goals: at
// least 0.5x the anchor's MB/s; growth at most 1.5x the file size.
//
//   VRELL_BIN_DIR=build/bin node bench/attach_publish/run.mjs   (or: cmake --build build --target bench_attach_publish)
import { closeSync, fdatasyncSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startBridge } from '../../bridge/tests/mcp_support.mjs';

const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const SESSION = '6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b';

const hwm = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

function plainCopy(from, to) {
  const bytes = readFileSync(from);
  const fd = openSync(to, 'w', 0o600);
  writeSync(fd, bytes);
  fdatasyncSync(fd);
  closeSync(fd);
}

const bridge = await startBridge();
try {
  bridge.conn.answerAttachments((json) => (json.type === 'attachmentContext'
    ? { ok: true, sessionId: json.sessionId, nativeSessionId: 'n', cwd: bridge.dir }
    : { ok: true }));
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${bridge.port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${bridge.key}` } },
  }));
  // First, while the peak still belongs to an idle bridge: its growth over one 50 MiB call.
  const before = hwm(bridge.child.pid);
  const big = path.join(bridge.dir, 'big.bin');
  writeFileSync(big, Buffer.alloc(50 * 1024 * 1024, 0x33));
  await client.callTool({ name: 'attach_file', arguments: { path: big, sessionId: SESSION } });
  const after = hwm(bridge.child.pid);
  console.log(`peak growth over one 50 MiB call: ${((after - before) / 1048576).toFixed(1)} MiB (${((after - before) / (50 * 1048576)).toFixed(2)}x the file)`);
  for (const mib of [1, 50]) {
    const file = path.join(bridge.dir, `f${mib}.bin`);
    writeFileSync(file, Buffer.alloc(mib * 1024 * 1024, 0x5a));
    let attachMs = 0;
    let copyMs = 0;
    for (let i = 0; i < rounds; i++) {
      let start = performance.now();
      const result = await client.callTool({ name: 'attach_file', arguments: { path: file, sessionId: SESSION, overwrite: true } });
      attachMs += performance.now() - start;
      if (result.isError) throw new Error(result.content[0].text);
      start = performance.now();
      plainCopy(file, path.join(bridge.dir, `copy${mib}.bin`));
      copyMs += performance.now() - start;
    }
    const rate = (ms) => (mib * rounds) / (ms / 1000);
    console.log(`${mib} MiB: attach_file ${rate(attachMs).toFixed(1)} MiB/s, plain copy + fdatasync ${rate(copyMs).toFixed(1)} MiB/s, ratio ${(rate(attachMs) / rate(copyMs)).toFixed(2)}`);
    rmSync(path.join(bridge.dir, `copy${mib}.bin`));
  }
  await client.close();
} finally {
  await bridge.stop();
}

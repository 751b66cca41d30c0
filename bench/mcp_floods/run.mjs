// Memory of vrell-acp's loopback MCP server under two floods of unfinished requests, each against a
// fresh vrell-acp: 100 connections with the bearer that declare a 4 MiB body and send all of it but
// the last byte, and 900 connections without it that send 65 KB of a head and never end it. For
// each: RSS before, the peak (VmHWM) while the flood holds, and RSS once its connections closed.
//
//   node bench/mcp_floods/run.mjs [path/to/vrell-acp]   (or: cmake --build build --target bench_mcp_floods)
import net from 'node:net';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

// The binary is chosen before the support module reads the choice.
if (process.argv[2]) process.env.VRELL_BIN_DIR = path.dirname(path.resolve(process.argv[2]));
const { startBridge } = await import('../../bridge/tests/mcp_support.mjs');

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// Opens `count` connections and writes `bytes(i)` on each; resolves once every write has left or
// its connection closed.
async function flood(port, count, bytes) {
  return Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.once('connect', () => socket.write(bytes(i), () => resolve(socket)));
    socket.once('close', () => resolve(socket));
  })));
}

async function measure(name, count, bytes, { fileLimit = 4096 } = {}) {
  const bridge = await startBridge({ fileLimit });
  try {
    const pid = bridge.child.pid;
    await sleep(200);
    const before = status(pid);
    const sockets = await flood(bridge.port, count, (i) => bytes(bridge, i));
    // Let the server read what arrived: until its peak stops growing.
    let held = status(pid);
    for (let last = -1; held.hwm !== last;) {
      last = held.hwm;
      await sleep(1000);
      held = status(pid);
    }
    const open = sockets.filter((socket) => !socket.destroyed).length;
    for (const socket of sockets) socket.destroy();
    await sleep(1000);
    const after = status(pid);
    console.log(`${name}: RSS before ${mib(before.rss)}, peak ${mib(held.hwm)} (${open} still open), after close ${mib(after.rss)}`);
  } finally {
    await bridge.stop();
  }
}

const body = 4 * 1024 * 1024;
const withBearer = (bridge) => Buffer.concat([
  Buffer.from(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nAuthorization: Bearer ${bridge.key}\r\n` +
    `Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\nContent-Length: ${body}\r\n\r\n`),
  Buffer.alloc(body - 1, 0x20),
]);
const unfinishedHead = () => Buffer.from(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ${'a'.repeat(65 * 1000)}`);

await measure('100 x 4 MiB - 1 bodies with the bearer', 100, withBearer);
await measure('900 x 65 KB unfinished heads without it', 900, unfinishedHead);

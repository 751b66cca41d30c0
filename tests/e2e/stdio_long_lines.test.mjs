// Long lines through the stdio bridge: a long frame passes whole without multiplying the bridge's
// memory, and a line longer than any frame may be is refused to the side that sent it while the
// lines around it go on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { LineTap, fixture, startBridge } from "./support.mjs";

const kMaxFrame = 70953644;

function rawBridge(env = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "vrell-long-"));
  const record = path.join(dir, "received.txt");
  const bridge = startBridge([fixture("raw_agent.mjs"), record, "0"], { VRELL_LOG: "off", ...env });
  const out = new LineTap(bridge.child.stdout);
  const received = () => readFileSync(record, "utf8").split("\n").slice(0, -1);
  const cleanup = () => rmSync(dir, { recursive: true, force: true });
  return { bridge, out, received, cleanup };
}

// Peak resident memory of a running process, in bytes.
function peakMemory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function write(stream, text) {
  if (!stream.write(text)) await once(stream, "drain");
}

test("a 50 MB frame passes both ways byte for byte within a bounded peak memory", { timeout: 300000 }, async () => {
  const wire = rawBridge();
  try {
    const line = `{"jsonrpc":"2.0","method":"x/big","params":{"text":"${"a".repeat(50 * 1024 * 1024)}"}}`;
    await write(wire.bridge.child.stdin, line + "\n");
    const [echoed] = await wire.out.take(1);
    assert.equal(echoed.length, line.length);
    assert.ok(echoed === line, "the echoed frame differs");
    const peak = peakMemory(wire.bridge.child.pid);
    wire.bridge.child.stdin.end();
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 0, exit.stderr);
    // The frame passes four places (two reads, two parses): well under four copies of it.
    assert.ok(peak < 220 * 1024 * 1024, `peak resident memory ${Math.round(peak / 1048576)} MiB`);
  } finally {
    wire.cleanup();
  }
});

test("an over-long line is refused to whoever sent it and the lines around it go on", { timeout: 300000 }, async () => {
  const before = '{"jsonrpc":"2.0","method":"x/before"}';
  const after = '{"jsonrpc":"2.0","method":"x/after"}';
  const cases = [
    {
      name: "from the caller",
      env: {},
      send: [before, "y".repeat(kMaxFrame + 1), after],
      agentReads: [before, after],
      callerReads: [
        before,
        `{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"ACP frame exceeds ${kMaxFrame} bytes"}}`,
        after,
      ],
    },
    {
      name: "from the agent",
      env: { RAW_AGENT_EMIT_LONG: String(kMaxFrame + 1), RAW_AGENT_EMIT: JSON.stringify([after]) },
      send: [before],
      agentReads: [before],
      callerReads: [after, before],
    },
  ];
  for (const c of cases) {
    const wire = rawBridge(c.env);
    try {
      for (const line of c.send) await write(wire.bridge.child.stdin, line + "\n");
      const lines = await wire.out.take(c.callerReads.length);
      wire.bridge.child.stdin.end();
      const exit = await wire.bridge.exited;
      assert.equal(exit.code, 0, `${c.name}: ${exit.stderr}`);
      // Replies of the bridge and the agent's output are two sources, not ordered between them.
      assert.deepEqual([...lines].sort(), [...c.callerReads].sort(), c.name);
      assert.deepEqual(wire.received(), c.agentReads, c.name);
    } finally {
      wire.cleanup();
    }
  }
});

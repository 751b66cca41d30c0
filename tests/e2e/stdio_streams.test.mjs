// The standard streams vrell-acp inherits are shared with others (the agent's stderr, the caller's
// shell): the bridge must leave their descriptions as it found them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

import { bridgeBin, fixture } from "./support.mjs";

test("the agent's stderr on the caller's pipe loses nothing, and the pipe stays blocking", () => {
  // stdout and stderr share one pipe whose reader starts late: the agent's 200,000 bytes of
  // stderr must wait for room rather than fail.
  const script = `
    { (sleep 2) | "$BIN" --agent-command /bin/sh --agent-arg="$AGENT"; echo "status $?"; grep '^flags' /proc/self/fdinfo/1; } 2>&1 |
      (sleep 3; cat)`;
  const result = spawnSync("bash", ["-c", script], {
    env: { ...process.env, BIN: bridgeBin, AGENT: fixture("noisy_agent.sh"), VRELL_LOG: "off" },
    encoding: "utf8",
    timeout: 120000,
  });
  assert.equal(result.status, 0, result.stderr);
  const out = result.stdout;
  const frame = '{"jsonrpc":"2.0","method":"hello"}\n';
  assert.ok(out.includes(frame), out.slice(0, 200));
  // The bridge's own write of the frame may land anywhere in the noise; no other text has an "e".
  assert.equal((out.replace(frame, "").match(/e/g) ?? []).length, 200000);
  assert.match(out, /status 0\n/);
  const flags = /flags:\s+([0-7]+)/.exec(out);
  assert.ok(flags, out.slice(-200));
  assert.equal(parseInt(flags[1], 8) & 0o4000, 0, "O_NONBLOCK left on the shared pipe");
});

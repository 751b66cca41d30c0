// Shared helpers of the end-to-end tests: where the built programs are and how to run the bridge.
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const binDir = process.env.VRELL_BIN_DIR ?? path.resolve(here, "../../build/bin");
export const bridgeBin = path.join(binDir, "vrell-acp");
export const fixture = (name) => path.join(here, "fixtures", name);

// Starts vrell-acp in stdio mode in front of `node <agentArgs...>`. The environment is the test's
// own minus the settings that would change the bridge's mode, plus `env`.
export function startBridge(agentArgs, env = {}) {
  const base = { ...process.env };
  for (const name of ["VRELL_ACP_WS_URL", "MIREL_PRIVATE_KEY", "MIREL_RELAY_URL", "VRELL_AGENTS_API_BASE", "VRELL_AGENTS_API_KEY"]) delete base[name];
  const args = ["--agent-command", process.execPath];
  for (const arg of agentArgs) args.push(`--agent-arg=${arg}`);
  const child = spawn(bridgeBin, args, { env: { ...base, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal, stderr }));
  return { child, exited, stderr: () => stderr };
}

// Collects a stream's text and hands out whole lines as they arrive.
export class LineTap {
  constructor(readable) {
    this.lines = [];
    this.waiters = [];
    readable.setEncoding("utf8");
    // Pieces of the unfinished line: joined once its end arrives, so long lines cost no more
    // than their length.
    this.pieces = [];
    readable.on("data", (chunk) => {
      let start = 0;
      let newline;
      while ((newline = chunk.indexOf("\n", start)) >= 0) {
        this.pieces.push(chunk.slice(start, newline));
        this.lines.push(this.pieces.join(""));
        this.pieces = [];
        start = newline + 1;
      }
      if (start < chunk.length) this.pieces.push(chunk.slice(start));
      this.wake();
    });
    readable.on("end", () => {
      this.ended = true;
      this.wake();
    });
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // Resolves with the first `count` lines once they have arrived.
  async take(count) {
    while (this.lines.length < count) {
      if (this.ended) throw new Error(`stream ended after ${this.lines.length} of ${count} lines`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.lines.slice(0, count);
  }
}

// Peak resident memory (VmHWM) of the stdio bridge while one long frame passes through it, as a
// multiple of the frame's size: a frame is held whole to be checked, so 1x is the floor.
//
//   node bench/stdio_long_line/run.mjs [path/to/vrell-acp] [megabytes]
//
// Three passes, each with a fresh bridge: the agent writes the line (agent -> caller), the caller
// writes it and the agent only reads it (caller -> agent), and the agent is `cat`, so the line
// goes both ways at once (echo). The peak is read while the bridge still runs, after the line
// arrived. The idle bridge's own peak is measured first and shown beside them.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] ?? path.join(process.env.VRELL_BIN_DIR ?? path.join(here, "../../build/bin"), "vrell-acp");
const megabytes = Number(process.argv[3] ?? 50);
const dir = mkdtempSync(path.join(tmpdir(), "vrell-long-line-"));

const head = `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"`;
const tail = `"}}}}`;
const size = megabytes * 1e6;
const line = Buffer.from(head + "lorem ipsum dolor sit amet\\n".repeat(Math.ceil(size / 28)).slice(0, size - head.length - tail.length) + tail + "\n");
const file = path.join(dir, "line.ndjson");
writeFileSync(file, line);
const DONE = '{"jsonrpc":"2.0","method":"done"}'; // as agent.sh writes it

const peakKb = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? NaN);

// One bridge in front of `agent.sh mode`; `send` is written to its stdin; resolves with its peak once
// `want` bytes of output came back, then closes its stdin and waits for its exit.
function pass(mode, send, want) {
  return new Promise((resolve, reject) => {
    const agent = ["--agent-arg", path.join(here, "agent.sh"), "--agent-arg", mode, "--agent-arg", file];
    const child = spawn(bin, ["--agent-command", "sh", ...agent], {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, VRELL_LOG: "error" },
    });
    let got = 0;
    let peak = NaN;
    child.stdout.on("data", (chunk) => {
      got += chunk.length;
      if (got >= want && Number.isNaN(peak)) {
        peak = peakKb(child.pid);
        child.stdin.end();
      }
    });
    child.on("error", reject);
    child.on("exit", (code) => {
      if (code !== 0 || Number.isNaN(peak)) reject(new Error(`status ${code}, ${got}/${want} bytes`));
      else resolve(peak);
    });
    child.stdin.on("error", () => {});
    if (send) child.stdin.write(send);
  });
}

const done = Buffer.from(DONE + "\n");
const passes = [
  ["idle", "idle", null, done.length],
  ["agent -> caller", "write", null, line.length],
  ["caller -> agent", "read", line, done.length],
  ["echo", "echo", line, line.length],
];
try {
  const rows = [];
  for (const [name, mode, send, want] of passes) {
    const kb = await pass(mode, send, want);
    rows.push({ pass: name, "peak RSS MB": +(kb / 1e3 * 1.024).toFixed(1), "x line": name === "idle" ? "" : +((kb * 1024) / line.length).toFixed(2) });
  }
  console.log(`one line of ${(line.length / 1e6).toFixed(1)} MB through ${bin}`);
  console.table(rows);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

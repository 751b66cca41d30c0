// Throughput of the stdio bridge from agent to caller, against a raw pipe relay in the same run.
//
//   node bench/stdio_passthrough/run.mjs [path/to/vrell-acp] [frames]
//
// The "agent" is `cat` over a prepared file of N `session/update` notifications of one size, so
// the agent costs next to nothing; the reader counts lines and bytes. The raw relay is `cat`
// piping the same file through a second `cat`. Peak resident memory of the relay process is
// sampled for N and for 4N frames: it should not grow with N. Where `perf stat` can count
// tracepoints, an extra untimed pass of each relay counts futex calls and context switches (of the
// relay and its agent together) per relayed frame; without perf, GNU time's resource usage gives
// the context switches alone.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] ?? path.join(process.env.VRELL_BIN_DIR ?? path.join(here, "../../build/bin"), "vrell-acp");
const baseFrames = Number(process.argv[3] ?? 20000);
const dir = mkdtempSync(path.join(tmpdir(), "vrell-bench-"));

function frame(size) {
  const head = `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"`;
  const tail = `"}}}}`;
  return head + "x".repeat(Math.max(0, size - head.length - tail.length)) + tail;
}

function prepare(size, count) {
  const file = path.join(dir, `frames-${size}-${count}.ndjson`);
  writeFileSync(file, (frame(size) + "\n").repeat(count));
  return file;
}

function peakRss(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    return Number(/VmHWM:\s+(\d+) kB/.exec(status)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

async function measure(command, args, expectedLines) {
  const start = process.hrtime.bigint();
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, VRELL_LOG: "error" } });
  let bytes = 0;
  let lines = 0;
  let peak = 0;
  const sampler = setInterval(() => (peak = Math.max(peak, peakRss(child.pid))), 20);
  child.stdout.on("data", (chunk) => {
    bytes += chunk.length;
    for (let i = chunk.indexOf(10); i >= 0; i = chunk.indexOf(10, i + 1)) lines += 1;
    if (lines >= expectedLines) peak = Math.max(peak, peakRss(child.pid));
  });
  const code = await new Promise((resolve) => child.on("exit", resolve));
  await new Promise((resolve) => (child.stdout.readableEnded ? resolve() : child.stdout.on("end", resolve)));
  clearInterval(sampler);
  child.stdin.destroy();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (code !== 0 || lines !== expectedLines) throw new Error(`${command}: status ${code}, ${lines}/${expectedLines} lines`);
  return { seconds, bytes, lines, peakKb: peak };
}

// Futex calls and context switches per frame of one run, or null where perf cannot count them.
function perfCounts(command, args, frames) {
  const out = path.join(dir, "perf.csv");
  const run = spawnSync(
    "perf",
    ["stat", "-x,", "-o", out, "-e", "syscalls:sys_enter_futex,context-switches", "--", command, ...args],
    { stdio: ["ignore", "pipe", "ignore"], maxBuffer: 1 << 30, env: { ...process.env, VRELL_LOG: "error" } },
  );
  if (run.error || run.status !== 0) return rusageCounts(command, args, frames);
  const counts = {};
  for (const line of readFileSync(out, "utf8").split("\n")) {
    const [value, , event] = line.split(",");
    if (event && /^\d+$/.test(value)) counts[event] = Number(value);
  }
  const futex = counts["syscalls:sys_enter_futex"];
  const switches = counts["context-switches"];
  if (futex === undefined || switches === undefined) return null;
  return { futex: +(futex / frames).toFixed(3), switches: +(switches / frames).toFixed(3) };
}

// Where perf cannot count tracepoints: context switches (voluntary and involuntary) from the
// resource usage that GNU time reports; futex calls stay unknown.
function rusageCounts(command, args, frames) {
  const out = path.join(dir, "time.txt");
  const run = spawnSync("/usr/bin/time", ["-o", out, "-f", "%w %c", command, ...args], {
    stdio: ["ignore", "pipe", "ignore"],
    maxBuffer: 1 << 30,
    env: { ...process.env, VRELL_LOG: "error" },
  });
  if (run.error || run.status !== 0) return null;
  const [voluntary, involuntary] = readFileSync(out, "utf8").trim().split(/\s+/).map(Number);
  if (!Number.isFinite(voluntary) || !Number.isFinite(involuntary)) return null;
  return { futex: "n/a", switches: +((voluntary + involuntary) / frames).toFixed(3) };
}

const rows = [];
try {
  for (const size of [100, 1024, 65536]) {
    const count = size >= 65536 ? Math.max(1, Math.floor(baseFrames / 20)) : baseFrames;
    const file = prepare(size, count);
    const bridged = await measure(bin, ["--agent-command", "cat", "--agent-arg", file], count);
    const raw = await measure("sh", ["-c", 'cat "$0" | cat', file], count);
    const bigger = prepare(size, count * 4);
    const bridgedBig = await measure(bin, ["--agent-command", "cat", "--agent-arg", bigger], count * 4);
    const bridgedCounts = perfCounts(bin, ["--agent-command", "cat", "--agent-arg", file], count);
    const rawCounts = perfCounts("sh", ["-c", 'cat "$0" | cat', file], count);
    rows.push({
      size,
      frames: count,
      "bridge frames/s": Math.round(bridged.lines / bridged.seconds),
      "bridge MB/s": +(bridged.bytes / bridged.seconds / 1e6).toFixed(1),
      "raw MB/s": +(raw.bytes / raw.seconds / 1e6).toFixed(1),
      ratio: +(raw.seconds / bridged.seconds).toFixed(2),
      "peak RSS kB (N)": bridged.peakKb,
      "peak RSS kB (4N)": bridgedBig.peakKb,
      "bridge futex/frame": bridgedCounts?.futex ?? "n/a",
      "bridge cs/frame": bridgedCounts?.switches ?? "n/a",
      "raw cs/frame": rawCounts?.switches ?? "n/a",
    });
  }
  console.table(rows);
  const kb = rows.find((r) => r.size === 1024);
  console.log(`1 KB frames: ${kb.ratio} of the raw relay's throughput (goal: at least 0.5)`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

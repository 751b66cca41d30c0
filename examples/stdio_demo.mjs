// The stdio bridge at work: a small scripted ACP client talks to vrell-acp, which runs the sample
// agent behind it. Every line on the wire is printed as it passes.
//
//   node examples/stdio_demo.mjs [path/to/vrell-acp]      (default: $VRELL_BIN_DIR/vrell-acp)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] ?? path.join(process.env.VRELL_BIN_DIR ?? path.join(here, "../build/bin"), "vrell-acp");
const workdir = mkdtempSync(path.join(tmpdir(), "vrell-demo-"));

const bridge = spawn(bin, ["--agent-command", process.execPath, "--agent-arg", path.join(here, "sample_agent.mjs")], {
  stdio: ["pipe", "pipe", "inherit"],
  env: { ...process.env, VRELL_LOG: process.env.VRELL_LOG ?? "warn" },
});

const show = (arrow, line) => {
  const frame = JSON.parse(line);
  const what = frame.method ?? (frame.error ? `error ${frame.error.code}` : "result");
  const id = "id" in frame ? ` #${frame.id}` : "";
  console.log(`${arrow} ${what}${id}`);
  console.log(`    ${line.length > 200 ? line.slice(0, 197) + "..." : line}`);
};

const waiting = new Map();
let nextId = 1;
const send = (frame) => {
  const line = JSON.stringify(frame);
  show("client -> agent ", line);
  bridge.stdin.write(line + "\n");
};
const request = (method, params) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    send({ jsonrpc: "2.0", id, method, params });
  });

createInterface({ input: bridge.stdout }).on("line", (line) => {
  show("agent  -> client", line);
  const frame = JSON.parse(line);
  if (frame.method === "session/request_permission") {
    console.log(`    (the bridge relays the agent's permission request under its own id; the client allows it)`);
    send({ jsonrpc: "2.0", id: frame.id, result: { outcome: { outcome: "selected", optionId: "allow" } } });
  } else if (frame.method === "session/update") {
    console.log(`    agent says: ${frame.params.update.content?.text ?? frame.params.update.sessionUpdate}`);
  } else if (!frame.method && waiting.has(frame.id)) {
    const { resolve, reject } = waiting.get(frame.id);
    waiting.delete(frame.id);
    if (frame.error) reject(new Error(frame.error.message));
    else resolve(frame.result);
  }
});

try {
  console.log(`vrell-acp: ${bin}\n`);
  await request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  console.log("    (the agent was told the host serves files; a second initialize is answered by the bridge)");
  await request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const { sessionId } = await request("session/new", { cwd: workdir, mcpServers: [] });
  const done = await request("session/prompt", { sessionId, prompt: [{ type: "text", text: "hello through the bridge" }] });
  console.log(`\nturn ended: ${done.stopReason}; the file requests never reached the client`);
  bridge.stdin.end();
  const code = await new Promise((resolve) => bridge.on("exit", resolve));
  console.log(`vrell-acp exited with status ${code}`);
  process.exitCode = code;
} finally {
  rmSync(workdir, { recursive: true, force: true });
}

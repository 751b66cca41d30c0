// vrell-acp's command line, connector gates and exit statuses, through the built program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { bridgeBin, fixture } from "./support.mjs";

const modeVariables = [
  "VRELL_ACP_WS_URL", "VRELL_ACP_AGENT_COMMAND", "VRELL_ACP_AGENT_ARGS", "MIREL_PRIVATE_KEY", "MIREL_RELAY_URL",
  "TELEGRAM_BOT_TOKEN", "TELEGRAM_MODE", "SLACK_BOT_TOKEN", "SLACK_APP_TOKEN", "TEAMS_APP_ID", "TEAMS_APP_SECRET",
  "TEAMS_TENANT_ID", "VRELL_AGENTS_API_BASE", "VRELL_AGENTS_API_KEY", "VRELL_LOG",
];

function run(args, env = {}, input = "") {
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  const result = spawnSync(bridgeBin, args, { env: { ...base, ...env }, input, encoding: "utf8", timeout: 60000 });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// Runs an agent that writes its arguments to a file and exits: shows what reached the child.
function argsOf(args, env = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "vrell-cli-"));
  try {
    const out = path.join(dir, "argv.json");
    const result = run(args, { ...env, ARGV_OUT: out });
    assert.equal(result.status, 0, result.stderr);
    return JSON.parse(readFileSync(out, "utf8"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("usage errors exit 2 before anything starts; help and version exit 0", () => {
  const cases = [
    { args: [], status: 2 },
    { args: ["--agent-command", "node", "--bogus"], status: 2 },
    { args: ["--agent-command"], status: 2 },
    { args: ["--agent-command", "a", "--agent-command", "b"], status: 2 },
    { args: ["--agent-command", "a", "--ws-url", "ws://x/ws", "--ws-url", "ws://y/ws"], status: 2 },
    { args: ["--agent-command", "node", "--agent-arg", "one", "two"], status: 2 },
    { args: ["--agent-command", "node", "-x"], status: 2 },
    // A value beginning with a hyphen is attached with "=", never taken from the next word.
    { args: ["--agent-command", "-x"], status: 2 },
    { args: ["--agent-command", "node", "--agent-arg", "-v"], status: 2 },
    { args: ["--agent-command", "node", "--ws-url", "-"], status: 2 },
    { args: ["--version"], status: 0, stdout: "vrell-acp 0.14.0\n" },
    { args: ["--agent-command", "node", "-V"], status: 0, stdout: "vrell-acp 0.14.0\n" },
  ];
  for (const c of cases) {
    const result = run(c.args);
    assert.equal(result.status, c.status, `${c.args.join(" ")}: ${result.stderr}`);
    if (c.stdout !== undefined) assert.equal(result.stdout, c.stdout);
    if (c.status === 2) {
      assert.equal(result.stdout, "");
      assert.match(result.stderr, /Usage: vrell-acp/);
    }
  }
  const help = run(["--help"]);
  assert.equal(help.status, 0);
  for (const text of [
    "Raw canonical ACP JSON-RPC transport",
    "--ws-url WS_URL",
    "Optional outbound raw ACP WebSocket URL. The path must be /ws",
    "--agent-command AGENT_COMMAND",
    "ACP-speaking child command to launch over stdio",
    "--agent-arg AGENT_ARGS",
    "Arguments passed to the ACP-speaking child command",
  ]) assert.ok(help.stdout.includes(text), text);
});

test("agent arguments split at spaces; environment values stand in for absent options", () => {
  const printer = fixture("print_args.cjs");
  assert.deepEqual(argsOf(["--agent-command", process.execPath, "--agent-arg", `${printer} a b`]), ["a", "b"]);
  const viaEnv = argsOf([], {
    VRELL_ACP_AGENT_COMMAND: process.execPath,
    VRELL_ACP_AGENT_ARGS: `${fixture("print_args.cjs")} x y z`,
  });
  assert.deepEqual(viaEnv, ["x", "y", "z"]);
  const repeated = argsOf(["--agent-command", process.execPath, "--agent-arg", `${fixture("print_args.cjs")} one`, "--agent-arg", "two"]);
  assert.deepEqual(repeated, ["one", "two"]);
  const optionWins = argsOf(["--agent-command", process.execPath, `--agent-arg=${fixture("print_args.cjs")} cli`], {
    VRELL_ACP_AGENT_ARGS: "ignored words",
  });
  assert.deepEqual(optionWins, ["cli"]);
});

test("exit statuses of the caller branch", () => {
  const cases = [
    { name: "child exits 0", args: ["--agent-command", process.execPath, "--agent-arg=-e", "--agent-arg=process.exit(0)"], status: 0, error: null },
    { name: "child exits 2", args: ["--agent-command", process.execPath, "--agent-arg=-e", "--agent-arg=process.exit(2)"], status: 1, error: "Error: ACP child exited with exit status: 2" },
    { name: "child killed", args: ["--agent-command", process.execPath, "--agent-arg=-e", "--agent-arg=process.kill(process.pid,9)"], status: 1, error: "Error: ACP child exited with signal: 9 (SIGKILL)" },
    { name: "empty command", args: ["--agent-command="], status: 1, error: "Error: missing ACP child command" },
    { name: "empty command in WebSocket mode", args: ["--agent-command=", "--ws-url", "ws://127.0.0.1:9/ws"], status: 1, error: "Error: missing ACP child command" },
    { name: "blank command", args: ["--agent-command=   "], status: 1, error: "Error: spawn ACP child process" },
  ];
  for (const c of cases) {
    const result = run(c.args);
    assert.equal(result.status, c.status, `${c.name}: ${result.stderr}`);
    assert.equal(result.stdout, "", c.name);
    if (c.error) assert.equal(result.stderr.split("\n")[0], c.error, c.name);
    else assert.equal(result.stderr, "", c.name);
  }
  const blank = run(["--agent-command=   "]);
  assert.match(blank.stderr, /\n\nCaused by:\n    No such file or directory/);
});

test("connector gates write their records and leave the stdio bridge running", () => {
  const telegramPolling = "Telegram requires polling mode; connector not started; host continues";
  const telegramSeam = "Telegram requires the hosted WebSocket local caller seam; connector not started; stdio remains ordinary ACP";
  const slack = "Slack Socket Mode requires bot/app credentials and the hosted local caller seam; connector not started; host continues";
  const teams = "Teams local handler has no reachable bot endpoint; connector not started; host continues";
  const cases = [
    { env: {}, records: [] },
    { env: { TELEGRAM_BOT_TOKEN: "t" }, records: [telegramPolling] },
    { env: { TELEGRAM_BOT_TOKEN: "t", TELEGRAM_MODE: "Polling" }, records: [telegramPolling] },
    { env: { TELEGRAM_BOT_TOKEN: "t", TELEGRAM_MODE: "polling" }, records: [telegramSeam] },
    { env: { TELEGRAM_BOT_TOKEN: "  ", TELEGRAM_MODE: "x" }, records: [] },
    { env: { SLACK_BOT_TOKEN: "b" }, records: [slack] },
    { env: { SLACK_BOT_TOKEN: "b", SLACK_APP_TOKEN: "a" }, records: [slack] },
    { env: { SLACK_BOT_TOKEN: "b", SLACK_APP_TOKEN: " " }, records: [slack] },
    { env: { TEAMS_TENANT_ID: "x" }, records: [teams] },
    { env: { TEAMS_APP_ID: " ", TEAMS_APP_SECRET: "" }, records: [] },
    { env: { TELEGRAM_BOT_TOKEN: "t", SLACK_APP_TOKEN: "a", TEAMS_APP_ID: "i" }, records: [telegramPolling, slack, teams] },
    { env: { MIREL_PRIVATE_KEY: "k", MIREL_RELAY_URL: " " }, records: [] },  // not hosted: stdio as usual
  ];
  const args = ["--agent-command", process.execPath, "--agent-arg=-e", "--agent-arg=process.stdout.write('{\"jsonrpc\":\"2.0\",\"method\":\"hi\"}\\n')"];
  for (const c of cases) {
    const result = run(args, c.env);
    assert.equal(result.status, 0, `${JSON.stringify(c.env)}: ${result.stderr}`);
    assert.equal(result.stdout, '{"jsonrpc":"2.0","method":"hi"}\n', "stdout carries only ACP");
    const records = result.stderr.split("\n").filter(Boolean);
    for (const line of records) assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vrell_acp: /);
    assert.deepEqual(records.map((line) => line.replace(/^.*? vrell_acp: /, "")), c.records, JSON.stringify(c.env));
  }
});

// The relay environment alone chooses hosted relay mode, whose command line is the relay
// connector's: the bridge's own `--ws-url` is a usage error there.
test("hosted relay mode parses the relay connector's command line", () => {
  const hosted = run(["--ws-url", "ignored"], { MIREL_PRIVATE_KEY: "k", MIREL_RELAY_URL: "wss://relay" });
  assert.equal(hosted.status, 2);
  assert.match(hosted.stderr, /not expected: .*--ws-url/);
});

// Agent children run in process groups of their own, so a signal to the bridge alone does not
// reach them: the bridge gives them the end of their input, waits up to the exit grace for them,
// kills what remains and still ends by that signal.
test("a signal lets the agent finish on end of input, kills one that stays after the grace, and ends the bridge by it", async () => {
  const { spawn } = await import("node:child_process");
  const { once } = await import("node:events");
  const { existsSync } = await import("node:fs");
  const agents = {
    // Saves a moment after its input ends, then exits.
    finishes: (pidFile, saved) =>
      `const fs = require("fs"); fs.writeFileSync(${JSON.stringify(pidFile)}, String(process.pid));` +
      `process.stdin.resume(); process.stdin.on("end", () => setTimeout(() => {` +
      ` fs.writeFileSync(${JSON.stringify(saved)}, "saved"); process.exit(0); }, 200));`,
    // Never reads its input and ignores the polite signals.
    stays: (pidFile) =>
      `require("fs").writeFileSync(${JSON.stringify(pidFile)}, String(process.pid));` +
      `for (const s of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(s, () => {}); setInterval(() => {}, 1000);`,
  };
  const cases = [
    { agent: "finishes", signal: "SIGTERM", saved: true },
    { agent: "finishes", signal: "SIGINT", saved: true },
    { agent: "stays", signal: "SIGTERM", saved: false },
    { agent: "stays", signal: "SIGHUP", saved: false },
  ];
  for (const c of cases) {
    const dir = mkdtempSync(path.join(tmpdir(), "vrell-signal-"));
    try {
      const pidFile = path.join(dir, "agent.pid");
      const saved = path.join(dir, "saved");
      const script = path.join(dir, "agent.cjs");
      writeFileSync(script, agents[c.agent](pidFile, saved));
      const base = { ...process.env };
      for (const name of modeVariables) delete base[name];
      // A grace long enough for the agent that finishes on a loaded machine, short for the one that stays.
      const grace = c.agent === "finishes" ? 60000 : 300;
      const bridge = spawn(bridgeBin, ["--agent-command", process.execPath, `--agent-arg=${script}`],
        { env: { ...base, VRELL_ACP_TEST_DURATIONS: `exit_grace=${grace}` }, stdio: ["pipe", "pipe", "pipe"] });
      const exited = once(bridge, "exit");
      let agentPid;
      for (const deadline = Date.now() + 60000; agentPid === undefined; ) {
        try {
          agentPid = Number(readFileSync(pidFile, "utf8"));
        } catch {
          if (Date.now() > deadline) throw new Error("agent never started");
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      }
      bridge.kill(c.signal);
      const [code, signal] = await exited;
      assert.equal(code, null, `${c.agent} ${c.signal}`);
      assert.equal(signal, c.signal, `${c.agent} ${c.signal}`);
      assert.equal(existsSync(saved), c.saved, `${c.agent} ${c.signal}: saved on end of input`);
      // One that stayed was SIGKILLed before the bridge re-raised; it may linger a moment as a zombie of init.
      for (const deadline = Date.now() + 30000; ; ) {
        let alive = true;
        try {
          const stat = readFileSync(`/proc/${agentPid}/stat`, "utf8");
          alive = !/^\d+ \(.*\) Z/.test(stat);
        } catch {
          alive = false;
        }
        if (!alive) break;
        if (Date.now() > deadline) assert.fail(`agent ${agentPid} still running after the bridge ended (${c.agent} ${c.signal})`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

// The stdio bridge on the wire: exact bytes both ways, permission relaying, compaction filtering
// and how the child's end decides the run, with a byte-exact echo agent behind it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { LineTap, fixture, startBridge } from "./support.mjs";

function echoBridge({ status = 0, emit = [], quiet = false, atEof = [] } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "vrell-wire-"));
  const record = path.join(dir, "received.txt");
  const bridge = startBridge([fixture("raw_agent.mjs"), record, String(status)], {
    RAW_AGENT_EMIT: JSON.stringify(emit),
    RAW_AGENT_QUIET: quiet ? "1" : "0",
    RAW_AGENT_AT_EOF: JSON.stringify(atEof),
  });
  const out = new LineTap(bridge.child.stdout);
  const send = (...lines) => bridge.child.stdin.write(lines.map((l) => l + "\n").join(""));
  const received = () => readFileSync(record, "utf8").split("\n").slice(0, -1);
  const cleanup = () => rmSync(dir, { recursive: true, force: true });
  return { bridge, out, send, received, cleanup };
}

const unchanged = [
  String.raw`{"method":"x/note","jsonrpc":"2.0","params":{"a":1.0,"b":1e2,"c":1234567890123456789012345,"d":-0.0,"s":"\u00e9\u0001\t\"\\\/"}}`,
  String.raw`{"jsonrpc":"2.0","id":"r1","result":{"z":1,"a":[1.50,2E+3],"u":"\ud83d\ude00"}}`,
  String.raw`[ {"jsonrpc":"2.0","method":"n1","params":{"x":1.0}} , {"params":{},"method":"n2","jsonrpc":"2.0"} ]`,
  String.raw`{"jsonrpc":"2.0","method":"n3","params":{"deep":[[[{"k":0.1e-5}]]]}}`,
];

test("unchanged frames pass byte for byte in both directions", async () => {
  const wire = echoBridge();
  try {
    wire.send(unchanged[0], unchanged[1]);
    wire.bridge.child.stdin.write(unchanged[2] + "\r\n" + unchanged[3]);  // CRLF, and a last line without end
    wire.bridge.child.stdin.end();
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 0, exit.stderr);
    assert.deepEqual(wire.received(), unchanged, "what the agent read");
    assert.deepEqual(await wire.out.take(4), unchanged, "what the caller read");
  } finally {
    wire.cleanup();
  }
});

test("a rewritten initialize keeps every other member and number as read", async () => {
  const wire = echoBridge();
  try {
    wire.send(String.raw`{"jsonrpc":"2.0","id":1.0,"method":"initialize","params":{"z":1e2,"protocolVersion":1,"clientCapabilities":{"terminal":true},"big":1234567890123456789012345,"s":"\u00e9"}}`);
    wire.bridge.child.stdin.end();
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 0, exit.stderr);
    assert.deepEqual(wire.received(), [
      String.raw`{"jsonrpc":"2.0","id":1.0,"method":"initialize","params":{"z":1e2,"protocolVersion":1,"clientCapabilities":{"session":{"compaction":{}},"fs":{"readTextFile":true,"writeTextFile":true}},"big":1234567890123456789012345,"s":"é"}}`,
    ]);
  } finally {
    wire.cleanup();
  }
});

test("compaction notifications reach only a caller that announced support", async () => {
  const compaction = (n) => `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"compaction_update","n":${n}}}}`;
  const marker = (n) => `{"jsonrpc":"2.0","method":"marker","params":{"n":${n}}}`;
  const wire = echoBridge();
  try {
    wire.send(compaction(1), marker(1));
    assert.deepEqual(await wire.out.take(1), [marker(1)]);
    // The echo agent sends the initialize back; the caller's "answer" to it, echoed again, is the
    // agent's answer to the initialize.
    wire.send(`{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"session":{"compaction":{}}}}}`);
    wire.send(`{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}}`);
    wire.send(compaction(2), marker(2));
    let lines = await wire.out.take(5);
    assert.equal(JSON.parse(lines[1]).method, "initialize");
    assert.deepEqual(lines.slice(2), [`{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}}`, compaction(2), marker(2)]);
    // A later initialize without compaction support is answered from the replay and switches the
    // filter off again.
    wire.send(`{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}}`);
    assert.deepEqual(JSON.parse((await wire.out.take(6))[5]), { jsonrpc: "2.0", id: 2, result: { protocolVersion: 1 } });
    // A batch loses its compaction entry and is written again compactly.
    wire.send(`[ ${compaction(3)} , {"jsonrpc":"2.0","id":"x","result":{"v":1.0}} ]`, marker(3));
    lines = await wire.out.take(8);
    assert.deepEqual(lines.slice(6), [`[{"jsonrpc":"2.0","id":"x","result":{"v":1.0}}]`, marker(3)]);
    wire.bridge.child.stdin.end();
    assert.equal((await wire.bridge.exited).code, 0);
    assert.equal(wire.received().filter((line) => line.includes('"initialize"')).length, 1, "one initialize reached the agent");
  } finally {
    wire.cleanup();
  }
});

const permissionRequest = (id) =>
  `{"jsonrpc":"2.0","id":${id},"method":"session/request_permission","params":{"sessionId":"s1","options":[{"optionId":"ok","kind":"allow_once"}],"toolCall":{"toolCallId":"t"}}}`;

test("a relayed permission request is answered, withdrawn on session/cancel and ignored when duplicated", async () => {
  const wire = echoBridge({ emit: [permissionRequest(9), permissionRequest(9), permissionRequest(10)], quiet: true });
  try {
    const [first, second] = (await wire.out.take(2)).map((line) => JSON.parse(line));
    assert.match(first.id, /^permission:[0-9a-f-]{36}:2$/);
    assert.equal(second.id, first.id.replace(/:2$/, ":3"));
    assert.deepEqual({ ...first, id: 9 }, JSON.parse(permissionRequest(9)));

    // The caller answers the first; the agent gets the answer under its own id.
    wire.send(`{"jsonrpc":"2.0","id":"${first.id}","result":{"outcome":{"outcome":"selected","optionId":"ok"}}}`);
    // The caller cancels the session: the second is withdrawn both ways.
    wire.send(`{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}}`);
    const withdrawal = JSON.parse((await wire.out.take(3))[2]);
    assert.deepEqual(withdrawal, { jsonrpc: "2.0", method: "$/cancel_request", params: { requestId: second.id } });
    wire.bridge.child.stdin.end();
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 0, exit.stderr);

    const received = wire.received().map((line) => JSON.parse(line));
    // The duplicate is neither forwarded nor answered: id 9 gets one answer, the first request's.
    assert.equal(received.filter((frame) => frame.id === 9 && !frame.method).length, 1);
    const answers = received.filter((frame) => frame.result?.outcome);
    assert.deepEqual(answers, [
      { jsonrpc: "2.0", id: 9, result: { outcome: { outcome: "selected", optionId: "ok" } } },
      { jsonrpc: "2.0", id: 10, result: { outcome: { outcome: "cancelled" } } },
    ]);
    assert.ok(received.some((frame) => frame.method === "session/cancel"), "session/cancel goes on to the agent");
    assert.ok(!received.some((frame) => typeof frame.id === "string" && frame.id.startsWith("permission:")), "the caller's answer is consumed");
  } finally {
    wire.cleanup();
  }
});

test("closing stdin cancels the caller's unanswered permission requests toward the agent", async () => {
  const wire = echoBridge({ emit: [permissionRequest(4)], quiet: true });
  try {
    await wire.out.take(1);
    wire.bridge.child.stdin.end();
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 0, exit.stderr);
    assert.deepEqual(wire.received().map((line) => JSON.parse(line)), [
      { jsonrpc: "2.0", id: 4, result: { outcome: { outcome: "cancelled" } } },
    ]);
  } finally {
    wire.cleanup();
  }
});

test("the child's exit status decides the run after all its output is written", async () => {
  const wire = echoBridge({ status: 2 });
  try {
    wire.send(unchanged[0], unchanged[1]);
    wire.bridge.child.stdin.end();
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 1);
    assert.equal(exit.stderr.trim().split("\n").at(-1), "Error: ACP child exited with exit status: 2");
    assert.deepEqual(await wire.out.take(2), unchanged.slice(0, 2));
  } finally {
    wire.cleanup();
  }
});

test("invalid frames end the run with the frame rule's error", async () => {
  for (const [line, message] of [
    ["", "ACP frame is not valid JSON"],
    ["[]", "JSON-RPC batch frames must not be empty"],
    [`{"jsonrpc":"2.0","id":1}`, "JSON-RPC envelope must be request, response, or notification"],
  ]) {
    const wire = echoBridge();
    try {
      wire.send(line);
      const exit = await wire.bridge.exited;
      assert.equal(exit.code, 1, line);
      assert.match(exit.stderr, new RegExp(`^Error: ${message.replace(/[[\]]/g, "\\$&")}`, "m"), exit.stderr);
      assert.doesNotMatch(exit.stdout ?? "", /./);
    } finally {
      wire.bridge.child.kill();
      wire.cleanup();
    }
  }
});

test("an invalid frame from the child ends the run", async () => {
  const wire = echoBridge({ emit: ["not json"] });
  try {
    const exit = await wire.bridge.exited;
    assert.equal(exit.code, 1);
    assert.match(exit.stderr, /^Error: ACP frame is not valid JSON/m);
  } finally {
    wire.cleanup();
  }
});

test("a child that exits while the caller's stdin stays open ends the run with its status", async () => {
  const bridge = startBridge(["-e", "process.stdout.write('{\"jsonrpc\":\"2.0\",\"method\":\"bye\"}\\n');process.exit(3)"]);
  const out = new LineTap(bridge.child.stdout);
  const exit = await bridge.exited;  // stdin is never closed
  assert.equal(exit.code, 1);
  assert.equal(exit.stderr.trim(), "Error: ACP child exited with exit status: 3");
  assert.deepEqual(await out.take(1), ['{"jsonrpc":"2.0","method":"bye"}']);
  bridge.child.stdin.destroy();
});

test("a host-served read of a named pipe is refused at once and the run still ends", { timeout: 120000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "vrell-fifo-"));
  try {
    const pipe = path.join(dir, "pipe");
    execFileSync("mkfifo", [pipe]);  // nobody ever writes to it
    const read = JSON.stringify({ jsonrpc: "2.0", id: "r", method: "fs/read_text_file", params: { path: pipe } });
    const wire = echoBridge({ emit: [read], quiet: true });
    try {
      const answered = new Promise((resolve) => {
        const poll = setInterval(() => {
          let got = [];
          try {
            got = wire.received();
          } catch {}  // the agent has not created its record yet
          if (got.length > 0) {
            clearInterval(poll);
            resolve();
          }
        }, 20);
      });
      await answered;
      wire.bridge.child.stdin.end();
      const exit = await wire.bridge.exited;
      assert.equal(exit.code, 0, exit.stderr);
      assert.deepEqual(wire.received(), [
        '{"jsonrpc":"2.0","id":"r","error":{"code":-32603,"message":"read: not a regular file"}}',
      ]);
    } finally {
      wire.bridge.child.kill("SIGKILL");
      wire.cleanup();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("at the end of the caller's input the agent sees its own end, and every waiting caller is answered", { timeout: 120000 }, async () => {
  const answer = '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{}}}';
  const init = (id) =>
    `{"jsonrpc":"2.0","id":${id},"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}}`;
  const cases = [
    // The agent answers only once its input ends: both callers get its answer.
    { atEof: [answer], expected: [JSON.parse(answer), { ...JSON.parse(answer), id: 2 }] },
    // The agent ends without answering: the caller waiting on the first initialize is told so.
    {
      atEof: [],
      expected: [{ jsonrpc: "2.0", id: 2, error: { code: -32603, message: "Initialize response unavailable" } }],
    },
  ];
  for (const c of cases) {
    const wire = echoBridge({ quiet: true, atEof: c.atEof });
    try {
      wire.send(init(1), init(2));
      wire.bridge.child.stdin.end();
      const exit = await wire.bridge.exited;
      assert.equal(exit.code, 0, exit.stderr);
      assert.equal(wire.received().length, 1, "only the first initialize reaches the agent");
      const lines = await wire.out.take(c.expected.length);
      assert.deepEqual(lines.map((l) => JSON.parse(l)).sort((a, b) => a.id - b.id), c.expected);
    } finally {
      wire.bridge.child.kill("SIGKILL");
      wire.cleanup();
    }
  }
});

// A real ACP client in front of vrell-acp, with a real SDK agent behind it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { client, methods, ndJsonStream } from "@agentclientprotocol/sdk";

import { fixture, startBridge } from "./support.mjs";

// Runs `flow` with an SDK client connected to the bridge's stdio; records every line the bridge
// writes and every callback the client gets.
async function withClient(env, flow) {
  const bridge = startBridge([fixture("sdk_agent.mjs")], env);
  const wire = [];
  let partial = "";
  const tapped = Readable.toWeb(bridge.child.stdout).pipeThrough(
    new TransformStream({
      transform(chunk, controller) {
        partial += Buffer.from(chunk).toString("utf8");
        const parts = partial.split("\n");
        partial = parts.pop();
        wire.push(...parts);
        controller.enqueue(chunk);
      },
    }),
  );
  const seen = { permissions: [], fsCalls: [], updates: [] };
  const app = client({ name: "bridge-test-client" })
    .onRequest(methods.client.session.requestPermission, ({ requestId, params }) => {
      seen.permissions.push({ requestId, params });
      return { outcome: { outcome: "selected", optionId: "yes" } };
    })
    .onRequest(methods.client.fs.readTextFile, () => {
      seen.fsCalls.push("read");
      return { content: "from the client" };
    })
    .onRequest(methods.client.fs.writeTextFile, () => {
      seen.fsCalls.push("write");
      return {};
    })
    .onNotification(methods.client.session.update, ({ params }) => {
      seen.updates.push(params);
    });
  const stream = ndJsonStream(Writable.toWeb(bridge.child.stdin), tapped);
  let result;
  try {
    result = await app.connectWith(stream, (ctx) => flow(ctx, seen));
  } catch (error) {
    bridge.child.stdin.destroy();
    const exit = await bridge.exited;
    error.message += `\nbridge exit ${exit.code}; stderr:\n${exit.stderr}`;
    throw error;
  }
  bridge.child.stdin.end();
  const exit = await bridge.exited;
  return { result, seen, wire, exit };
}

// The report of the agent's latest turn; notifications are handled asynchronously, so wait for
// the turn's update to have been seen.
async function nextReport(seen) {
  while (seen.updates.length <= (seen.reported ?? 0)) await new Promise((resolve) => setImmediate(resolve));
  seen.reported = seen.updates.length;
  const chunk = seen.updates.at(-1);
  assert.equal(chunk.update.sessionUpdate, "agent_message_chunk");
  return JSON.parse(chunk.update.content.text);
}

test("initialize is rewritten once and replayed; prompts, permissions and host-served files work", async () => {
  const workdir = mkdtempSync(path.join(tmpdir(), "vrell-e2e-"));
  try {
    const { seen, wire, exit, result } = await withClient({}, async (ctx, seen) => {
      const first = await ctx.request(methods.agent.initialize, {
        protocolVersion: 1,
        clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: true },
      });
      const second = await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
      const session = await ctx.request(methods.agent.session.new, { cwd: workdir, mcpServers: [] });

      await ctx.request(methods.agent.session.prompt, { sessionId: session.sessionId, prompt: [{ type: "text", text: "task:none" }] });
      const plain = await nextReport(seen);
      await ctx.request(methods.agent.session.prompt, { sessionId: session.sessionId, prompt: [{ type: "text", text: "task:permission" }] });
      const permission = await nextReport(seen);
      await ctx.request(methods.agent.session.prompt, { sessionId: session.sessionId, prompt: [{ type: "text", text: `task:files:${workdir}` }] });
      const files = await nextReport(seen);
      return { first, second, session, plain, permission, files };
    });
    assert.deepEqual(exit, { code: 0, signal: null, stderr: exit.stderr }, exit.stderr);

    // The agent was initialized once, with the host's capabilities in place of the caller's.
    assert.deepEqual(result.plain.clientCapabilities.fs, { readTextFile: true, writeTextFile: true });
    assert.ok(!result.plain.clientCapabilities.terminal, "the caller's own capabilities are replaced");
    assert.equal(result.plain.initializeCount, 1);
    assert.equal(result.first.agentInfo.name, "bridge-test-agent");
    assert.deepEqual(result.second, result.first);
    assert.equal(result.session.sessionId, "sess-1");
    assert.deepEqual(result.plain.prompt, [{ type: "text", text: "task:none" }]);

    // The permission request reached the client under a relay id; the agent got the answer.
    assert.equal(seen.permissions.length, 1);
    assert.match(String(seen.permissions[0].requestId), /^permission:[0-9a-f-]{36}:\d+$/);
    assert.equal(seen.permissions[0].params.sessionId, "sess-1");
    assert.deepEqual(result.permission.permission, { outcome: { outcome: "selected", optionId: "yes" } });
    const relayed = wire.map((line) => JSON.parse(line)).find((frame) => frame.method === "session/request_permission");
    assert.equal(relayed.id, seen.permissions[0].requestId);

    // File requests were served by the host, never by the client.
    assert.deepEqual(seen.fsCalls, []);
    assert.deepEqual(result.files.write, {});
    assert.deepEqual(result.files.read, { content: "two\n" });
    assert.deepEqual(result.files.relativeError, { code: -32602, message: "File path must be absolute" });
    assert.equal(readFileSync(path.join(workdir, "notes/out.txt"), "utf8"), "one\ntwo\n");
    assert.ok(!wire.some((line) => line.includes("fs/")), "no file request reached the client");
  } finally {
    rmSync(workdir, { recursive: true, force: true });
  }
});

test("guidance from the agents API heads every prompt of the session", async () => {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, authorization: req.headers.authorization });
    const texts = { "/agents/base/DM": "Be brief.", "/agents/base/AGENT": "You are hosted." };
    if (req.headers.authorization !== "Bearer agents-key" || !(req.url in texts)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "text/plain" }).end(texts[req.url]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  try {
    const { result, exit } = await withClient(
      { VRELL_AGENTS_API_BASE: base, VRELL_AGENTS_API_KEY: "agents-key", VRELL_HOME: mkdtempSync(path.join(tmpdir(), "vrell-home-")) },
      async (ctx, seen) => {
        await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
        const session = await ctx.request(methods.agent.session.new, { cwd: tmpdir(), mcpServers: [] });
        const prompts = [];
        for (const text of ["task:one", "task:two"]) {
          await ctx.request(methods.agent.session.prompt, { sessionId: session.sessionId, prompt: [{ type: "text", text }] });
          prompts.push((await nextReport(seen)).prompt);
        }
        return prompts;
      },
    );
    assert.equal(exit.code, 0, exit.stderr);
    for (const [index, text] of ["task:one", "task:two"].entries()) {
      assert.deepEqual(result[index], [
        { type: "text", text: "Quellan hosted agent instructions\n\nYou are hosted." },
        { type: "text", text: "Session guidance \u2014 DM\n\nBe brief." },
        { type: "text", text },
      ]);
    }
    assert.deepEqual(
      requests.map((r) => r.url).sort(),
      ["/agents/base/AGENT", "/agents/base/DM"],
      "one fetch of each kind per session set-up",
    );
  } finally {
    server.close();
  }
});

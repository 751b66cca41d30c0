// A real SDK agent used as a pool worker. It appends "<method> <VRELL_SESSION_ID>" to WORKER_LOG
// for every request it receives, so tests can see what reached it, and acts on prompt tasks:
// "task:crash" exits before answering, "task:hang" never answers, "task:raw" writes two
// notifications in a spelling of its own, "task:read:<path>" reads the file through its client
// and echoes it, "task:ask" asks its caller a form question, as a well-behaved agent does only
// when the client's capabilities at initialize offered form elicitation, and echoes the answer
// (else it says "no form offered"); WORKER_CAPABILITIES names a file that gets
// {session, clientCapabilities} as one JSON line. session/list serves two pages. With WORKER_REPLAY=1 a session/load replays
// one update of the session's history before it answers; with WORKER_FLOOD_AFTER_NEW=1 a 256 KiB
// update follows the answer to session/new; WORKER_EOF_FILE gets "saved <session>" once its input
// has ended.
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const session = process.env.VRELL_SESSION_ID ?? "none";
const log = (method) => {
  if (process.env.WORKER_LOG) appendFileSync(process.env.WORKER_LOG, `${method} ${session}\n`);
};
if (process.env.WORKER_IGNORE_EOF === "1") {
  process.on("SIGTERM", () => {});
  setInterval(() => {}, 1000);
}

let clientCapabilities = {};

const app = agent({ name: "workers-test-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log("initialize");
    clientCapabilities = params.clientCapabilities ?? {};
    if (process.env.WORKER_CAPABILITIES) appendFileSync(process.env.WORKER_CAPABILITIES, `${JSON.stringify({ session, clientCapabilities })}\n`);
    const sessionCapabilities = { list: {} };
    if (process.env.WORKER_ADVERTISE_CLOSE === "1") sessionCapabilities.close = {};
    if (process.env.WORKER_ADVERTISE_RESUME === "1") sessionCapabilities.resume = {};
    return {
      protocolVersion: params.protocolVersion,
      agentCapabilities: { loadSession: true, sessionCapabilities },
      // WORKER_VARIES: every child negotiates something of its own.
      agentInfo: { name: "workers-test-agent", version: process.env.WORKER_VARIES === "1" ? String(process.pid) : "1.0.0" },
    };
  })
  .onRequest(methods.agent.session.new, ({ client }) => {
    log("session/new");
    if (process.env.WORKER_CRASH_ON_NEW === "1") process.exit(4);
    const sessionId = `native-${session}`;
    if (process.env.WORKER_FLOOD_AFTER_NEW === "1") {
      // Right behind the answer, an update larger than a pipe holds; "flooded" once it has left.
      setImmediate(async () => {
        await client.notify(methods.client.session.update, {
          sessionId,
          update: { sessionUpdate: "agent_message_chunk", messageId: "f", content: { type: "text", text: "x".repeat(256 * 1024) } },
        });
        log("flooded");
      });
    }
    return { sessionId };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    log("session/load");
    if (process.env.WORKER_REPLAY === "1") {
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "user_message_chunk", content: { type: "text", text: "history" } },
      });
    }
    return {};
  })
  .onRequest(methods.agent.session.list, ({ params }) => {
    log("session/list");
    // WORKER_HANG_LIST_ONCE names a marker file: the first listing that creates it never answers.
    const marker = process.env.WORKER_HANG_LIST_ONCE;
    if (marker && !existsSync(marker)) {
      writeFileSync(marker, "");
      return new Promise(() => {});
    }
    // Two pages: the first names the cursor of the second.
    if (!params.cursor) return { sessions: [{ sessionId: "one", cwd: "/" }], nextCursor: "page-2" };
    return { sessions: [{ sessionId: "two", cwd: "/" }] };
  })
  .onRequest(methods.agent.session.close, () => {
    log("session/close");
    return {};
  })
  .onRequest(methods.agent.session.resume, ({ params }) => {
    log("session/resume");
    return {};
  })
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    log("session/prompt");
    const text = params.prompt.find((b) => b.type === "text")?.text ?? "";
    const room = await roomTask(text, params, client);
    if (room) return room;
    if (text === "task:crash") process.exit(3);
    if (text === "task:hang") return new Promise(() => {});
    if (text === "task:raw") {
      // Lines written as no serializer writes them: spaces, escapes, a number's own spelling.
      process.stdout.write(
        `{"jsonrpc":"2.0", "method":"session/update","params":{"sessionId":"${params.sessionId}",` +
          `"update":{"sessionUpdate":"agent_message_chunk","messageId":"w","content":{"type":"text","text":"caf\\u00e9 \\/ raw"}}}}\n` +
          `{ "jsonrpc":"2.0","method":"x/note","params":{"sessionId":"elsewhere","n":1.50} }\r\n`,
      );
      return { stopReason: "end_turn" };
    }
    if (text === "task:ask") {
      // A form question to the caller, only when it said it takes them; the turn waits for it.
      let said = "no form offered";
      if (clientCapabilities.elicitation?.form) {
        const answer = await client.request(methods.client.elicitation.create, {
          sessionId: params.sessionId,
          mode: "form",
          message: "name?",
          requestedSchema: { type: "object", properties: { name: { type: "string" } } },
        });
        said = `answered ${JSON.stringify(answer)}`;
      }
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", messageId: "a", content: { type: "text", text: said } },
      });
      return { stopReason: "end_turn" };
    }
    if (text.startsWith("task:read:")) {
      const read = await client.request(methods.client.fs.readTextFile, { sessionId: params.sessionId, path: text.slice(10) });
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", messageId: "r", content: { type: "text", text: `read ${read.content}` } },
      });
      return { stopReason: "end_turn" };
    }
    if (text === "task:permission") {
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId: params.sessionId,
        toolCall: { toolCallId: "call-1", title: "touch a file" },
        options: [
          { optionId: "yes", name: "Allow", kind: "allow_once" },
          { optionId: "no", name: "Reject", kind: "reject_once" },
        ],
      });
      const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      return { stopReason: chosen === "yes" ? "end_turn" : "refusal" };
    }
    await client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", messageId: "m", content: { type: "text", text: `echo ${text}` } },
    });
    return { stopReason: "end_turn" };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
// WORKER_EOF_FILE: what an agent saves once its input has ended, a moment later.
if (process.env.WORKER_EOF_FILE) {
  await new Promise((resolve) => setTimeout(resolve, 200));
  appendFileSync(process.env.WORKER_EOF_FILE, `saved ${session}\n`);
}
if (process.env.WORKER_IGNORE_EOF !== "1") process.exit(0);

// Room prompts end with "From: {name}: {body}". WORKER_PROMPTS gets each prompt text as one JSON
// line. Bodies: "room:tools" writes text, a tool call, then text; "room:error" answers with an
// error; "room:crash" ends the agent; "room:big" writes 65,537 bytes; "room:hold:<file>" answers once <file> exists; any other
// body is answered "reply to <body>".
async function roomTask(text, params, client) {
  const at = text.lastIndexOf("\nFrom: ");
  if (!text.includes("(self) in the Quellan room") || at < 0) return undefined;
  if (process.env.WORKER_PROMPTS) appendFileSync(process.env.WORKER_PROMPTS, `${JSON.stringify(text)}\n`);
  const body = text.slice(text.indexOf(": ", at + 7) + 2);
  const say = (chunk) =>
    client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: chunk } },
    });
  if (body === "room:error") throw new Error("room prompt refused");
  if (body === "room:crash") process.exit(3);
  if (body === "room:tools") {
    await say("before the tool");
    await client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: "t-1", title: "look", status: "completed" },
    });
    await say("after ");
    await say("the tool");
    return { stopReason: "end_turn", usage: { totalTokens: 42, inputTokens: 40, outputTokens: 2 } };
  }
  if (body === "room:big") {
    await say("y".repeat(65_537));
    return { stopReason: "end_turn" };
  }
  if (body.startsWith("room:hold:")) {
    const marker = body.slice(10);
    while (!existsSync(marker)) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  await say(`reply to ${body}`);
  return { stopReason: "end_turn" };
}

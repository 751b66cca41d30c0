// A real SDK agent behind the chat bridge. It appends one JSON line per request it receives to
// CHAT_AGENT_LOG ({method, session: VRELL_SESSION_ID, params}) and answers prompts by the task
// word in the message text: "task:permission" asks its client for permission first, "task:stop:X"
// ends with stop reason X, "task:exit" ends the process after the answer; otherwise it streams the chunks "a", "b", "c" and ends the turn.
// With CHAT_AGENT_NEW_GATE naming a file, session/new waits until that file exists; "task:hold"
// holds its prompt likewise until the file CHAT_AGENT_PROMPT_GATE exists.
import { appendFileSync, existsSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const session = process.env.VRELL_SESSION_ID ?? "none";
const log = (method, params) => {
  if (process.env.CHAT_AGENT_LOG) appendFileSync(process.env.CHAT_AGENT_LOG, JSON.stringify({ method, session, params }) + "\n");
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const chunk = (client, sessionId, text) =>
  client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", messageId: "m", content: { type: "text", text } },
  });

const app = agent({ name: "chat-test-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log("initialize", params);
    return {
      protocolVersion: 1,
      agentCapabilities: {
        loadSession: true,
        promptCapabilities: { image: true, embeddedContext: true },
        sessionCapabilities: { resume: {} },
      },
      agentInfo: { name: "chat-test-agent", version: "1.0.0" },
    };
  })
  .onRequest(methods.agent.session.new, async ({ params }) => {
    log("session/new", params);
    const gate = process.env.CHAT_AGENT_NEW_GATE;
    while (gate && !existsSync(gate)) await sleep(20);
    return { sessionId: `native-${session}` };
  })
  .onRequest(methods.agent.session.resume, ({ params }) => {
    log("session/resume", params);
    return {};
  })
  .onRequest(methods.agent.session.load, ({ params }) => {
    log("session/load", params);
    return {};
  })
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    log("session/prompt", params);
    const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
    const stop = /task:stop:([a-z_]+)/.exec(text);
    if (stop) return { stopReason: stop[1] };
    const gate = process.env.CHAT_AGENT_PROMPT_GATE;
    while (text.includes("task:hold") && gate && !existsSync(gate)) await sleep(20);
    if (text.includes("task:permission")) {
      const answer = await client.request(methods.client.session.requestPermission, {
        sessionId: params.sessionId,
        toolCall: { toolCallId: "call-1", title: "touch a file" },
        options: [
          { optionId: "yes", name: "Allow", kind: "allow_once" },
          { optionId: "no", name: "Reject", kind: "reject_once" },
        ],
      });
      const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
      await chunk(client, params.sessionId, `permission ${chosen}`);
      return { stopReason: "end_turn" };
    }
    for (const piece of ["a", "b", "c"]) await chunk(client, params.sessionId, piece);
    // "task:exit": the worker ends right after its answer.
    if (text.includes("task:exit")) setTimeout(() => process.exit(0), 100);
    return { stopReason: "end_turn" };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
log("closed", null);
process.exit(0);

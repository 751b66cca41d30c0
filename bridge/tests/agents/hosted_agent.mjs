// A real SDK agent behind hosted relay mode. It appends one JSON line per request to
// HOSTED_AGENT_LOG ({method, session: VRELL_SESSION_ID, params}, and for initialize the relay
// variables of its own environment under `env`), advertises a "model" option (current "m1", also
// "m2"; other values are refused), a "thought_level" option and the modes "ask" and "code"
// (current "ask"), and answers a
// prompt by the task word in its text: "task:size:N" replies N bytes of "x" in chunks of 4096,
// "task:spaces" replies three spaces, "task:sleep:N" waits N ms before its "pong: " reply;
// otherwise it replies "pong: " and the message text.
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { RequestError, agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const session = process.env.VRELL_SESSION_ID ?? "none";
const log = (method, params, extra = {}) => {
  if (process.env.HOSTED_AGENT_LOG)
    appendFileSync(process.env.HOSTED_AGENT_LOG, JSON.stringify({ method, session, params, ...extra }) + "\n");
};
const watched = /MIREL|NOSTR|HERMES|VRELL_ACP_WS_URL|VRELL_AGENTS_API_KEY/i;
const relayEnv = () => Object.fromEntries(Object.entries(process.env).filter(([k]) => watched.test(k)));

const chunk = (client, sessionId, text) =>
  client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", messageId: "m", content: { type: "text", text } },
  });

const app = agent({ name: "hosted-test-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log("initialize", params, { env: relayEnv() });
    return {
      protocolVersion: 1,
      agentCapabilities: {
        loadSession: true,
        promptCapabilities: { image: true, embeddedContext: true },
        sessionCapabilities: { resume: {} },
      },
      agentInfo: { name: "hosted-test-agent", version: "1.0.0" },
    };
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    log("session/new", params);
    return {
      sessionId: `native-${session}`,
      configOptions: [
        {
          id: "model",
          name: "Model",
          category: "model",
          type: "select",
          currentValue: "m1",
          options: [
            { value: "m1", name: "M1" },
            { value: "m2", name: "M2" },
          ],
        },
        {
          id: "effort",
          name: "Effort",
          category: "thought_level",
          type: "select",
          currentValue: "low",
          options: [
            { value: "low", name: "Low" },
            { value: "high", name: "High" },
          ],
        },
      ],
      modes: {
        currentModeId: "ask",
        availableModes: [
          { id: "ask", name: "Ask" },
          { id: "code", name: "Code" },
        ],
      },
    };
  })
  .onRequest(methods.agent.session.setConfigOption, ({ params }) => {
    log("session/set_config_option", params);
    const offered = { model: ["m1", "m2"], effort: ["low", "high"] }[params.configId] ?? [];
    if (!offered.includes(params.value)) throw RequestError.invalidParams(undefined, `unknown value ${params.value}`);
    return { configOptions: [] };
  })
  .onRequest(methods.agent.session.setMode, ({ params }) => {
    log("session/set_mode", params);
    return {};
  })
  .onRequest(methods.agent.session.resume, ({ params }) => {
    log("session/resume", params);
    return {};
  })
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    log("session/prompt", params);
    const texts = params.prompt.filter((b) => b.type === "text").map((b) => b.text);
    const text = texts[texts.length - 1] ?? "";
    const size = /task:size:(\d+)/.exec(text);
    const sleep = /task:sleep:(\d+)/.exec(text);
    if (sleep) await new Promise((resolve) => setTimeout(resolve, Number(sleep[1])));
    if (size) {
      let left = Number(size[1]);
      while (left > 0) {
        const n = Math.min(left, 4096);
        await chunk(client, params.sessionId, "x".repeat(n));
        left -= n;
      }
    } else if (text.includes("task:spaces")) {
      await chunk(client, params.sessionId, "   ");
    } else {
      await chunk(client, params.sessionId, `pong: ${text}`);
    }
    return { stopReason: "end_turn" };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);

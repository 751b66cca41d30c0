// A hand-written ACP agent for the cases an SDK agent will not produce. It speaks JSON-RPC lines
// on its standard streams, logs each request to CHAT_AGENT_LOG like chat_agent.mjs, answers
// initialize with the protocol version CHAT_SCRIPT_PROTOCOL (default 1), and answers a prompt by
// its text: "stop:WORD" ends it with stop reason WORD, "rpc:N" fails it with error code N,
// "big:N" streams one chunk of N bytes of text (one line) and ends the turn; otherwise it streams
// "ok" and ends the turn.
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const session = process.env.VRELL_SESSION_ID ?? "none";
const log = (method, params) => {
  if (process.env.CHAT_AGENT_LOG) appendFileSync(process.env.CHAT_AGENT_LOG, JSON.stringify({ method, session, params }) + "\n");
};
const send = (value) => process.stdout.write(JSON.stringify(value) + "\n");

createInterface({ input: process.stdin }).on("line", (line) => {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (!m.method || m.id === undefined) return;
  log(m.method, m.params);
  const answer = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  switch (m.method) {
    case "initialize":
      return answer({
        protocolVersion: Number(process.env.CHAT_SCRIPT_PROTOCOL ?? 1),
        agentCapabilities: { loadSession: true, promptCapabilities: { image: true, embeddedContext: true } },
      });
    case "session/new":
      return answer({ sessionId: `native-${session}` });
    case "session/resume":
    case "session/load":
      return answer({});
    case "session/prompt": {
      const text = (m.params.prompt ?? []).filter((b) => b.type === "text").map((b) => b.text).join("\n");
      const stop = /stop:([a-z_]+)/.exec(text);
      if (stop) return answer({ stopReason: stop[1] });
      const rpc = /rpc:(-?\d+)/.exec(text);
      if (rpc) return send({ jsonrpc: "2.0", id: m.id, error: { code: Number(rpc[1]), message: "refused" } });
      const big = /big:(\d+)/.exec(text);
      if (big) {
        send({
          jsonrpc: "2.0",
          method: "session/update",
          params: { sessionId: m.params.sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x".repeat(Number(big[1])) } } },
        });
        return answer({ stopReason: "end_turn" });
      }
      send({
        jsonrpc: "2.0",
        method: "session/update",
        params: { sessionId: m.params.sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "ok" } } },
      });
      return answer({ stopReason: "end_turn" });
    }
    default:
      return send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});

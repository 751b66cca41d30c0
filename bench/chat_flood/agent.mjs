// The flood benchmark's agent: plain JSON-RPC lines, no SDK. It answers each session/prompt with
// "ok" and end_turn after BENCH_AGENT_DELAY milliseconds (default 20), prompts of all sessions
// running side by side.
import { createInterface } from "node:readline";

const delay = Number(process.env.BENCH_AGENT_DELAY ?? 20);
const send = (value) => process.stdout.write(JSON.stringify(value) + "\n");
let sessions = 0;
createInterface({ input: process.stdin, crlfDelay: Infinity }).on("line", (line) => {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (!m.method || m.id === undefined) return;
  const answer = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  if (m.method === "initialize") return answer({ protocolVersion: 1, agentCapabilities: { promptCapabilities: {} } });
  if (m.method === "session/new") return answer({ sessionId: `native-${process.env.VRELL_SESSION_ID ?? process.pid}-${++sessions}` });
  if (m.method === "session/resume") return answer({});
  if (m.method === "session/prompt") {
    setTimeout(() => {
      send({
        jsonrpc: "2.0",
        method: "session/update",
        params: { sessionId: m.params.sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "ok" } } },
      });
      answer({ stopReason: "end_turn" });
    }, delay);
    return;
  }
  send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
});

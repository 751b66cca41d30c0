// The benchmark's agent: plain JSON-RPC lines, no SDK. On each session/prompt it appends the
// arrival time (wall clock, sub-millisecond) and the line's size to BENCH_AGENT_LOG, then answers
// "ok" and ends the turn.
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const logFile = process.env.BENCH_AGENT_LOG;
const send = (value) => process.stdout.write(JSON.stringify(value) + "\n");
createInterface({ input: process.stdin, crlfDelay: Infinity }).on("line", (line) => {
  const at = performance.timeOrigin + performance.now();
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (!m.method || m.id === undefined) return;
  const answer = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  if (m.method === "initialize")
    return answer({ protocolVersion: 1, agentCapabilities: { promptCapabilities: { image: true, embeddedContext: true } } });
  if (m.method === "session/new") return answer({ sessionId: `native-${process.env.VRELL_SESSION_ID ?? process.pid}` });
  if (m.method === "session/resume") return answer({});
  if (m.method === "session/prompt") {
    if (logFile) appendFileSync(logFile, JSON.stringify({ at, bytes: line.length }) + "\n");
    send({
      jsonrpc: "2.0",
      method: "session/update",
      params: { sessionId: m.params.sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "ok" } } },
    });
    return answer({ stopReason: "end_turn" });
  }
  send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
});

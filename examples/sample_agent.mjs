// A small ACP agent built on the official SDK, for the stdio demo. For each prompt it streams a
// reply, asks its client for permission, then writes and reads back a note in the session's
// working directory (requests that vrell-acp serves itself).
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const sessions = new Map();

const say = (client, sessionId, text) =>
  client.notify(methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });

const app = agent({ name: "sample-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => ({
    protocolVersion: params.protocolVersion,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: "sample-agent", version: "1.0.0" },
  }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    const sessionId = `session-${sessions.size + 1}`;
    sessions.set(sessionId, params.cwd);
    return { sessionId };
  })
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    const asked = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join(" ");
    await say(client, sessionId, `You said: ${asked}. `);
    const answer = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "note-1", title: "Write a note" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    if (answer.outcome.outcome !== "selected" || answer.outcome.optionId !== "allow") {
      await say(client, sessionId, "Permission refused; nothing written.");
      return { stopReason: "end_turn" };
    }
    const note = path.join(sessions.get(sessionId) ?? "/tmp", "vrell-demo-note.txt");
    await client.request(methods.client.fs.writeTextFile, { sessionId, path: note, content: `note: ${asked}\n` });
    const back = await client.request(methods.client.fs.readTextFile, { sessionId, path: note });
    await say(client, sessionId, `I wrote ${note} and read back ${JSON.stringify(back.content)}.`);
    return { stopReason: "end_turn" };
  });

await app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin))).closed;

// The shell of a real SDK agent that calls itself "OpenCode" (the host hands the loopback
// "quellan-agents" MCP entry only to that agent): it keeps the entry its session set-up brought and
// answers each prompt with one message chunk, the text `answer(promptText, entry)` resolves to.
import { Readable, Writable } from 'node:stream';
import { agent, methods, ndJsonStream } from '@agentclientprotocol/sdk';

export async function serveOpenCodeAgent({ name, answer, onSessionNew = () => {} }) {
  const session = process.env.VRELL_SESSION_ID ?? 'none';
  let entry;
  const app = agent({ name })
    .onRequest(methods.agent.initialize, () => ({
      protocolVersion: 1,
      agentCapabilities: {
        loadSession: true, promptCapabilities: {}, sessionCapabilities: { resume: {} }, mcpCapabilities: { http: true, sse: false },
      },
      agentInfo: { name: 'OpenCode', version: '1.0.0' },
    }))
    .onRequest(methods.agent.session.new, ({ params }) => {
      entry = params.mcpServers.find((s) => s.name === 'quellan-agents');
      onSessionNew(params);
      return { sessionId: `native-${session}` };
    })
    .onRequest(methods.agent.session.resume, () => ({}))
    .onRequest(methods.agent.session.load, () => ({}))
    .onNotification(methods.agent.session.cancel, () => {})
    .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
      const text = params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
      const reply = await answer(text, entry);
      await client.notify(methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: 'agent_message_chunk', messageId: 'm', content: { type: 'text', text: reply } },
      });
      return { stopReason: 'end_turn' };
    });
  const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
  await connection.closed;
  process.exit(0);
}

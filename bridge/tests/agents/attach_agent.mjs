// A real SDK agent that attaches a file mid-prompt: it calls itself "OpenCode" (the host hands the
// loopback "quellan-agents" MCP entry only to that agent), keeps the entry its session set-up
// brought, and for a prompt holding "task:attach:<path>" calls attach_file through the MCP SDK
// client with its own VRELL_SESSION_ID, then answers with the tool's result text. Several paths
// joined by "|" are attached concurrently, one client each, and the answer is their texts, one a
// line. It appends one JSON line per event to ATTACH_AGENT_LOG.
import { appendFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { agent, methods, ndJsonStream } from '@agentclientprotocol/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const session = process.env.VRELL_SESSION_ID ?? 'none';
const log = (event, data) => {
  if (process.env.ATTACH_AGENT_LOG) appendFileSync(process.env.ATTACH_AGENT_LOG, JSON.stringify({ event, session, data }) + '\n');
};
let entry;

async function attach(file) {
  if (!entry) return 'no quellan-agents entry';
  const headers = Object.fromEntries(entry.headers.map((h) => [h.name, h.value]));
  const client = new Client({ name: 'attach-agent', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers } }));
  try {
    const result = await client.callTool({ name: 'attach_file', arguments: { path: file, sessionId: session } });
    log('attach_file', { file, result });
    return result.content[0].text;
  } finally {
    await client.close();
  }
}

const app = agent({ name: 'attach-test-agent' })
  .onRequest(methods.agent.initialize, () => ({
    protocolVersion: 1,
    agentCapabilities: {
      loadSession: true, promptCapabilities: {}, sessionCapabilities: { resume: {} }, mcpCapabilities: { http: true, sse: false },
    },
    agentInfo: { name: 'OpenCode', version: '1.0.0' },
  }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    entry = params.mcpServers.find((s) => s.name === 'quellan-agents');
    log('session/new', { servers: params.mcpServers.map((s) => s.name) });
    return { sessionId: `native-${session}` };
  })
  .onRequest(methods.agent.session.resume, () => ({}))
  .onRequest(methods.agent.session.load, () => ({}))
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const text = params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    const task = /task:attach:([^\n]+)/.exec(text);
    const answer = task ? (await Promise.all(task[1].split('|').map((file) => attach(file)))).join('\n') : 'nothing to attach';
    await client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'agent_message_chunk', messageId: 'm', content: { type: 'text', text: answer } },
    });
    return { stopReason: 'end_turn' };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);

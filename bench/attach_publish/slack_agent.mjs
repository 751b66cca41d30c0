// The Slack half's agent: a real SDK agent calling itself "OpenCode" (the host hands the loopback
// "quellan-agents" MCP entry only to that agent). For a prompt "bench:<path>" it calls attach_file
// once through one MCP client it keeps across turns, and appends {ms, result} as a JSON line to
// BENCH_AGENT_LOG, timing the tool call alone.
import { appendFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { agent, methods, ndJsonStream } from '@agentclientprotocol/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const session = process.env.VRELL_SESSION_ID ?? 'none';
let entry;
let client;

async function attach(file) {
  if (!client) {
    const headers = Object.fromEntries(entry.headers.map((h) => [h.name, h.value]));
    client = new Client({ name: 'bench-agent', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers } }));
  }
  const start = performance.now();
  const result = await client.callTool({ name: 'attach_file', arguments: { path: file, sessionId: session } });
  const ms = performance.now() - start;
  appendFileSync(process.env.BENCH_AGENT_LOG, JSON.stringify({ ms, result }) + '\n');
  return result.content[0].text;
}

const app = agent({ name: 'attach-bench-agent' })
  .onRequest(methods.agent.initialize, () => ({
    protocolVersion: 1,
    agentCapabilities: {
      loadSession: true, promptCapabilities: {}, sessionCapabilities: { resume: {} }, mcpCapabilities: { http: true, sse: false },
    },
    agentInfo: { name: 'OpenCode', version: '1.0.0' },
  }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    entry = params.mcpServers.find((s) => s.name === 'quellan-agents');
    return { sessionId: `native-${session}` };
  })
  .onRequest(methods.agent.session.resume, () => ({}))
  .onRequest(methods.agent.session.load, () => ({}))
  .onNotification(methods.agent.session.cancel, () => {})
  .onRequest(methods.agent.session.prompt, async ({ params, client: peer }) => {
    const text = params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    const task = /bench:([^\n]+)/.exec(text);
    const answer = task && entry ? await attach(task[1]) : 'nothing to attach';
    await peer.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'agent_message_chunk', messageId: 'm', content: { type: 'text', text: answer } },
    });
    return { stopReason: 'end_turn' };
  });

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);

// A real SDK agent that appends the `mcpServers` of every `session/new` it receives, as one JSON
// line, to MCP_AGENT_LOG. It names itself as the one agent whose native MCP configuration the host
// adds to (run it through a launcher named `opencode`).
import { appendFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { agent, methods, ndJsonStream } from '@agentclientprotocol/sdk';

const app = agent({ name: 'mcp-test-agent' })
  .onRequest(methods.agent.initialize, ({ params }) => ({
    protocolVersion: params.protocolVersion,
    agentCapabilities: { loadSession: false, mcpCapabilities: { http: true } },
    agentInfo: { name: 'OpenCode', version: '1.0.0' },
  }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    if (process.env.MCP_AGENT_LOG) appendFileSync(process.env.MCP_AGENT_LOG, `${JSON.stringify(params.mcpServers)}\n`);
    return { sessionId: `native-${process.env.VRELL_SESSION_ID ?? 'none'}` };
  })
  .onNotification(methods.agent.session.cancel, () => {});

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
process.exit(0);

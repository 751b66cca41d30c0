// A real SDK agent that attaches a file mid-prompt: for a prompt holding "task:attach:<path>" it
// calls attach_file through the MCP SDK client with its own VRELL_SESSION_ID, then answers with the
// tool's result text. Several paths joined by "|" are attached concurrently, one client each, and
// the answer is their texts, one a line. It appends one JSON line per event to ATTACH_AGENT_LOG.
import { appendFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { serveOpenCodeAgent } from './opencode_shell.mjs';

const session = process.env.VRELL_SESSION_ID ?? 'none';
const log = (event, data) => {
  if (process.env.ATTACH_AGENT_LOG) appendFileSync(process.env.ATTACH_AGENT_LOG, JSON.stringify({ event, session, data }) + '\n');
};

async function attach(entry, file) {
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

await serveOpenCodeAgent({
  name: 'attach-test-agent',
  onSessionNew: (params) => log('session/new', { servers: params.mcpServers.map((s) => s.name) }),
  answer: async (text, entry) => {
    const task = /task:attach:([^\n]+)/.exec(text);
    return task ? (await Promise.all(task[1].split('|').map((file) => attach(entry, file)))).join('\n') : 'nothing to attach';
  },
});

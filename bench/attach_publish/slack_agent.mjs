// The Slack half's agent: for a prompt "bench:<path>" it calls attach_file once through one MCP
// client it keeps across turns, and appends {ms, result} as a JSON line to BENCH_AGENT_LOG, timing
// the tool call alone.
import { appendFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { serveOpenCodeAgent } from '../../bridge/tests/agents/opencode_shell.mjs';

const session = process.env.VRELL_SESSION_ID ?? 'none';
let client;

async function attach(entry, file) {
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

await serveOpenCodeAgent({
  name: 'attach-bench-agent',
  answer: async (text, entry) => {
    const task = /bench:([^\n]+)/.exec(text);
    return task && entry ? attach(entry, task[1]) : 'nothing to attach';
  },
});

// A real ACP agent built on the published SDK, as the runner's process executor launches one.
// It speaks ACP on stdio, serves its loopback MCP port like the bridge does, and records what it
// was given in "agent-start.json" in its working directory.
//   --flood BYTES   write that many bytes to stdout, then exit 0
//   --ignore-term   keep running through SIGTERM
//   --exit CODE     exit at once with that code
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const args = process.argv.slice(2);
const flag = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? undefined : args[i + 1] ?? '';
};

writeFileSync('agent-start.json', JSON.stringify({ pid: process.pid, cwd: process.cwd(), env: process.env, args }));

if (flag('--exit') !== undefined) process.exit(Number(flag('--exit')));

if (flag('--flood') !== undefined) {
  let left = Number(flag('--flood'));
  const line = 'x'.repeat(1023) + '\n';
  const pump = () => {
    while (left > 0) {
      const chunk = line.slice(0, Math.min(left, line.length));
      left -= chunk.length;
      if (!process.stdout.write(chunk)) return process.stdout.once('drain', pump);
    }
    process.stdout.end(() => process.exit(0));
  };
  pump();
} else {
  if (args.includes('--ignore-term')) process.on('SIGTERM', () => {});
  console.error('agent starting');
  const app = new acp.AgentApp()
    .onRequest('initialize', async () => ({ protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: {} }))
    .onRequest('session/new', async () => ({ sessionId: 'assign-session' }))
    .onRequest('session/prompt', async () => ({ stopReason: 'end_turn' }));
  app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
  const port = Number(process.env.VRELL_ACP_MCP_PORT ?? '18521');
  const server = createServer((req, res) => {
    res.writeHead(req.url === '/mcp' ? 200 : 404, { 'content-type': 'application/json' });
    res.end('{}');
  });
  // Tests on one machine race for loopback ports; an agent that cannot bind stays up regardless.
  server.on('error', (error) => {
    writeFileSync('agent-ready.json', JSON.stringify({ port, error: error.code }));
    setInterval(() => {}, 1 << 30);
  });
  server.listen(port, '127.0.0.1', () => {
    writeFileSync('agent-ready.json', JSON.stringify({ port }));
  });
}

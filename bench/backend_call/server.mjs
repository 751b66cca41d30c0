// The backend of the one-call benchmark: HTTPS on 127.0.0.1 (certificate for localhost), GET
// /agents/deployments answers a small deployment list. `node server.mjs CERT KEY` prints its port;
// it ends when its standard input closes. Connections are kept as long as clients keep them.
import https from 'node:https';
import { readFileSync } from 'node:fs';

const body = JSON.stringify({ items: [{ id: 'd1', runtime: 'codex' }], running_agents: 1 });
let connections = 0;
const server = https.createServer({ cert: readFileSync(process.argv[2]), key: readFileSync(process.argv[3]) }, (req, res) => {
  if (req.url === '/_connections') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ connections }));
  }
  if (req.url !== '/agents/deployments') {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
});
server.on('secureConnection', () => connections++);
server.keepAliveTimeout = 120_000;
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

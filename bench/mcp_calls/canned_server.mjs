// A server that answers every request with the same event and does no MCP work: the ceiling of
// the load driver. Prints its port on stdout.
import http from 'node:http';

const answer =
  'event: message\ndata: {"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Hosted runtime required"}],"isError":true}}\n\n';
const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'mcp-session-id': 'canned' });
    res.end(answer);
  });
});
server.listen(0, '127.0.0.1', () => console.log(String(server.address().port)));

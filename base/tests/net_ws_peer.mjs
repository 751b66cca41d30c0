// WebSocket peer for the client tests, built on the independent `ws` library. Prints its port on
// stdout, then serves scripted connections: echo; "close:<code>" closes with that code;
// "close-nocode" sends a close frame without a code; "drop" ends TCP without a close frame;
// "ping:<p>" pings; "burst:<n>" sends 0..n-1; "sink:<data>" answers
// "got:<length>:<first>:<last>" of the data; pings and pongs received are reported as text.
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 * 1024 * 1024 });
wss.on('connection', (ws) => {
  ws.on('ping', (data) => ws.send(`saw ping:${data.toString()}`));
  ws.on('pong', (data) => ws.send(`saw pong:${data.toString()}`));
  ws.on('message', (data, isBinary) => {
    if (isBinary) return ws.send(data, { binary: true });
    const m = data.toString();
    if (m.startsWith('close:')) return ws.close(Number(m.slice(6)), 'bye');
    if (m === 'close-nocode') return ws.close();
    if (m === 'drop') return ws.terminate();
    if (m.startsWith('ping:')) return ws.ping(m.slice(5));
    if (m.startsWith('sink:')) return ws.send(`got:${m.length - 5}:${m[5] ?? ''}:${m[m.length - 1]}`);
    if (m.startsWith('burst:')) {
      for (let i = 0; i < Number(m.slice(6)); i++) ws.send(String(i));
      return;
    }
    ws.send(m);
  });
});
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

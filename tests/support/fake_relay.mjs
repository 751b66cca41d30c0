// A Nostr relay stand-in on the independent `ws` library, for the relay client tests. Prints its
// port on stdout and ends when its stdin closes. A client steers it with frames of its own:
//   ["TEST","send", text...]        sends each text as a text frame, in order
//   ["TEST","later", ms, text]      sends the text after ms milliseconds
//   ["TEST","ping"|"pong", payload] sends a ping or pong with that payload
//   ["TEST","binary", text]         sends the text as a binary frame
//   ["TEST","drip", n, ms, text]    sends n binary frames, then the text, ms milliseconds apart
//   ["TEST","pongs"]                answers ["NOTICE","pongs:<pongs received so far>"]
//   ["TEST","close", code?]         closes with a close frame
//   ["TEST","terminate"]            drops the TCP connection without one
// Every pong received is reported as ["NOTICE","pong:<payload>"]; any other frame is echoed as
// ["NOTICE","received:<frame text>"].
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('connection', (ws) => {
  let pongs = 0;
  ws.on('pong', (data) => {
    pongs += 1;
    ws.send(JSON.stringify(['NOTICE', `pong:${data.toString()}`]));
  });
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    let frame = null;
    try {
      frame = JSON.parse(text);
    } catch {}
    if (isBinary || !Array.isArray(frame) || frame[0] !== 'TEST') {
      ws.send(JSON.stringify(['NOTICE', `received:${text}`]));
      return;
    }
    const [, action, ...args] = frame;
    switch (action) {
      case 'send': for (const t of args) ws.send(t); break;
      case 'later': setTimeout(() => ws.send(args[1]), args[0]); break;
      case 'ping': ws.ping(args[0]); break;
      case 'pong': ws.pong(args[0]); break;
      case 'binary': ws.send(Buffer.from(args[0]), { binary: true }); break;
      case 'drip': {
        const [count, ms, last] = args;
        let sent = 0;
        const timer = setInterval(() => {
          if (sent < count) ws.send(Buffer.from(`drop ${sent}`), { binary: true });
          else {
            ws.send(last);
            clearInterval(timer);
          }
          sent += 1;
        }, ms);
        break;
      }
      case 'pongs': ws.send(JSON.stringify(['NOTICE', `pongs:${pongs}`])); break;
      case 'close': ws.close(args[0] ?? 1000, 'bye'); break;
      case 'terminate': ws.terminate(); break;
      default: ws.send(JSON.stringify(['NOTICE', `unknown test action ${action}`]));
    }
  });
});
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

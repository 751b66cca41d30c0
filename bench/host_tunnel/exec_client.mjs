// The agent's exec exchange by a Node `ws` client, the anchor of host_tunnel_bench's exec figures:
// claim (hello with the lookup), "open", pair the stream with its ticket, send "F", wait for 'X'.
//
//   node exec_client.mjs RELAY_BASE EXPOSURE RUNS
// Prints one JSON line: {"ms":[…]} with each exchange's milliseconds.
import { randomUUID } from 'node:crypto';
import WebSocket from 'ws';

const [base, exposure, runsText] = process.argv.slice(2);
const identity = { role: 'agent', bearer: 'bench', proof: 'proof' };

function open(url, hello) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: 65536 });
    const queue = [];
    const waiters = [];
    ws.on('message', (data, isBinary) => {
      const m = { binary: isBinary, data };
      const w = waiters.shift();
      if (w) w(m);
      else queue.push(m);
    });
    ws.next = () => new Promise((r) => (queue.length ? r(queue.shift()) : waiters.push(r)));
    ws.once('open', () => {
      ws.send(JSON.stringify({ ...hello, ...identity }));
      resolve(ws);
    });
    ws.once('error', reject);
  });
}

async function exchange() {
  const control = await open(`${base}/hosts/control`, { request_id: randomUUID(), exposure, kind: 'exec' });
  const approved = JSON.parse((await control.next()).data.toString());
  if (approved.type !== 'approved') throw new Error(`claim: ${JSON.stringify(approved)}`);
  const clientId = randomUUID();
  control.send(JSON.stringify({ type: 'open', client_id: clientId }));
  const reply = JSON.parse((await control.next()).data.toString());
  const stream = await open(`${base}/hosts/streams`, { ticket: reply.ticket });
  const ready = await stream.next();
  if (ready.binary || ready.data.toString() !== 'ready') throw new Error('stream not paired');
  stream.send(Buffer.from('F'), { binary: true });
  for (;;) {
    const frame = await stream.next();
    if (frame.binary && frame.data[0] === 0x58) break;
  }
  stream.terminate();
  control.terminate();
}

const ms = [];
for (let i = 0; i < Number(runsText); i++) {
  const start = process.hrtime.bigint();
  await exchange();
  ms.push(Number(process.hrtime.bigint() - start) / 1e6);
}
console.log(JSON.stringify({ ms }));
process.exit(0);

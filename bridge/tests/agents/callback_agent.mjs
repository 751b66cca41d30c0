// A plain ACP agent, one JSON line at a time, that turns on its client when a prompt tells it to.
// "call <json>": sends the request {method, params} to its client and gives the answer back as
// one agent_message_chunk holding the answer's JSON. "orphan": starts a grandchild that keeps
// this agent's stdout open (its pid appended to AGENT_PIDS), then exits without answering.
// "flood <path> <count>": asks its client to read the file <count> times, then stops reading its
// input for good and never answers. Anything else is echoed. AGENT_PIDS gets this process's pid
// at start; with AGENT_LINGER=1 it stays after its input ends, as some agents do.
import { appendFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

if (process.env.AGENT_PIDS) appendFileSync(process.env.AGENT_PIDS, `agent ${process.pid}\n`);
if (process.env.AGENT_LINGER === '1') {
  process.on('SIGTERM', () => {});
  setInterval(() => {}, 1000);
}

const send = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
const waiting = new Map();
let next = 0;
const call = (method, params) =>
  new Promise((resolve) => {
    const id = `cb-${++next}`;
    waiting.set(id, resolve);
    send({ jsonrpc: '2.0', id, method, params });
  });
const chunk = (sessionId, text) =>
  send({ jsonrpc: '2.0', method: 'session/update', params: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } });

async function prompt(message) {
  const { sessionId } = message.params;
  const text = message.params.prompt?.[0]?.text ?? '';
  if (text.startsWith('call ')) {
    const { method, params } = JSON.parse(text.slice(5));
    chunk(sessionId, JSON.stringify(await call(method, params)));
  } else if (text === 'orphan') {
    const grandchild = spawn('sleep', ['600'], { stdio: ['ignore', 'inherit', 'ignore'], detached: true });
    if (process.env.AGENT_PIDS) appendFileSync(process.env.AGENT_PIDS, `grandchild ${grandchild.pid}\n`);
    grandchild.unref();
    process.exit(0);
  } else if (text.startsWith('flood ')) {
    const [, path, count] = text.split(' ');
    for (let i = 0; i < Number(count); i++) send({ jsonrpc: '2.0', id: `flood-${i}`, method: 'fs/read_text_file', params: { sessionId, path } });
    lines.close();
    process.stdin.pause();
    setInterval(() => {}, 1000);
    return;
  } else {
    chunk(sessionId, `echo ${text}`);
  }
  send({ jsonrpc: '2.0', id: message.id, result: { stopReason: 'end_turn' } });
}

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.method === undefined) {
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
    return;
  }
  if (message.id === undefined) return;
  switch (message.method) {
    case 'initialize':
      send({ jsonrpc: '2.0', id: message.id, result: { protocolVersion: message.params.protocolVersion, agentCapabilities: {} } });
      break;
    case 'session/new':
      send({ jsonrpc: '2.0', id: message.id, result: { sessionId: `s-${process.pid}` } });
      break;
    case 'session/prompt':
      void prompt(message);
      break;
    default:
      send({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }
});

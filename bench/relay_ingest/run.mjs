// Relay ingest: the fake mirel relay sends N signed kind 9 messages of the owner on one channel to
// a running relay session (the mirel_probe tool, inbox in counting mode: owner messages need no
// relay query); reports events/s from the first EVENT sent to the last input counted, against
// nostr-tools verifyEvent over the same events in this process; the session's resident memory
// along the run; and the latency from handing a publication over to its EVENT reaching the relay.
//
//   node bench/relay_ingest/run.mjs <bin dir> [events=100000] [window=4000] [publications=200]
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { verifyEvent } from 'nostr-tools/pure';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';

const [binDir, eventsArg, windowArg, pubsArg] = process.argv.slice(2);
if (!binDir) {
  console.error('usage: run.mjs <bin dir> [events] [window] [publications]');
  process.exit(2);
}
process.env.VRELL_BIN_DIR = path.resolve(binDir);
const { Probe, keypair, now, probeEnv } = await import('../../adapters/tests/mirel_support.mjs');
const N = Number(eventsArg ?? 100000);
const WINDOW = Number(windowArg ?? 4000);
const PUBS = Number(pubsArg ?? 200);

const relay = await startFakeMirelRelay();
const me = keypair();
const owner = keypair();
const channel = randomUUID();
relay.store(relay.sign({ kind: 39002, tags: [['d', channel], ['p', me.pk]] }));
relay.store(relay.sign({ kind: 39000, tags: [['d', channel]] }));

// Signed by our own signer (nostr_tool): signing 100,000 events in JavaScript would take minutes.
// Stamped an hour ahead, so they are not older than the session that starts after the Node pass.
const start = now();
const requests = [];
for (let i = 0; i < N; i += 1)
  requests.push(JSON.stringify({ op: 'sign', key: owner.skHex, kind: 9, created_at: start + 3600, content: `message ${i}`, tags: [['h', channel], ['p', me.pk]] }));
const signed = spawnSync(path.join(binDir, 'nostr_tool'), [], { input: requests.join('\n') + '\n', encoding: 'utf8', maxBuffer: 1 << 30 });
const events = signed.stdout.trimEnd().split('\n').map((l) => JSON.parse(l).event);
const frames = events.map((e) => JSON.stringify(['EVENT', channel, e]));

// Node's rate over the same events (fresh copies: verifyEvent caches its answer on the object).
const copies = events.map((e) => ({ ...e, tags: e.tags.map((t) => [...t]) }));
let t = process.hrtime.bigint();
for (const e of copies) if (!verifyEvent(e)) throw new Error('node refused an event');
const nodeSeconds = Number(process.hrtime.bigint() - t) / 1e9;

const probe = new Probe([], probeEnv({
  MIREL_PRIVATE_KEY: me.skHex,
  MIREL_RELAY_URL: relay.wsUrl,
  MIREL_ACP_AGENT_OWNER: owner.pk,
  VRELL_LOG: 'vrell_acp=warn',
}));
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${probe.child.pid}/status`, 'utf8'))[1]);
await probe.call({ op: 'mode', outcome: 'count' }, 'mode');
probe.send({ op: 'run' });
await relay.waitFor(() => relay.inFrames(0).some((f) => f.startsWith(`["REQ","${channel}"`)), 20000, 'subscription');
const conn = relay.connections[0];
const counted = () => probe.lines.reduce((n, l) => (l.count > n ? l.count : n), 0);
const memory = [];
let sent = 0;
t = process.hrtime.bigint();
while (sent < N) {
  const target = Math.min(N, counted() + WINDOW);
  while (sent < target) conn.ws.send(frames[sent++]);
  if (memory.length === 0 || counted() >= memory.length * (N / 10)) memory.push([counted(), rss()]);
  await probe.waitFor(() => counted() >= Math.min(N, sent - WINDOW / 2) || counted() >= N, 120000, 'progress');
}
await probe.waitFor(() => counted() >= N, 300000, 'all inputs');
const ourSeconds = Number(process.hrtime.bigint() - t) / 1e9;
memory.push([counted(), rss()]);

// Publication to EVENT: one at a time, each acknowledged before the next.
await probe.call({ op: 'mode', outcome: 'queued' }, 'mode');
conn.ws.send(frames[0]);
await probe.waitFor((p) => p.lines.some((l) => l.input));
const latencies = [];
for (let i = 0; i < PUBS; i += 1) {
  const at = Date.now();
  const hr = process.hrtime.bigint();
  const id = probe.send({ op: 'reply', index: 0, text: `reply ${i}` });
  const reply = await probe.waitFor((p) => p.lines.find((l) => l.id === id && l.reply_event), 20000, 'reply');
  await relay.waitFor(() => relay.frames.find((f) => f.dir === 'in' && f.at >= at && f.text.includes(reply.reply_event.id)), 20000, 'EVENT');
  latencies.push(Number(process.hrtime.bigint() - hr) / 1e6);
  await probe.waitFor((p) => p.lines.find((l) => l.id === id && l.outcome), 20000, 'OK');
}
latencies.sort((a, b) => a - b);

console.log(`events: ${N}, window: ${WINDOW}`);
console.log(`session ingest: ${(N / ourSeconds).toFixed(0)} events/s (${ourSeconds.toFixed(2)} s)`);
console.log(`nostr-tools verifyEvent: ${(N / nodeSeconds).toFixed(0)} events/s (${nodeSeconds.toFixed(2)} s)`);
console.log(`ratio: ${(nodeSeconds / ourSeconds).toFixed(2)}x (goal: at least 3x)`);
console.log(`resident memory (inputs, KiB): ${memory.map(([n, kb]) => `${n}:${kb}`).join(' ')}`);
console.log(`publication to EVENT (ms, ${PUBS}): p50 ${latencies[Math.floor(PUBS / 2)].toFixed(2)}, p99 ${latencies[Math.floor(PUBS * 0.99)].toFixed(2)}, max ${latencies.at(-1).toFixed(2)}`);
await probe.close();
await relay.close();

// Relay ingest: the fake mirel relay sends N signed kind 9 messages of the owner on one channel to
// a running relay session (the mirel_probe tool, inbox in counting mode: owner messages need no
// relay query), the session pinned to one CPU; events/s from the first EVENT sent to the last
// input counted. The anchor is libsecp256k1's raw verification of the same events on the same CPU
// (bench_relay_verify), in rounds interleaved with the intake's, so that both see the same load;
// medians of the rounds. Beside them: nostr-tools verifyEvent over a sample in this process, the
// session's resident memory along the rounds, and the latency from handing a publication over to
// its EVENT reaching the relay. See README.md for why the raw loop is the fair anchor.
//
//   node bench/relay_ingest/run.mjs <bin dir> [events=100000] [rounds=3] [window=4000] [publications=200]
//
// RELAY_INGEST_CPU picks the CPU (default: the last one this process may use; a taskset list also);
// RELAY_INGEST_NODE_SAMPLE the events nostr-tools verifies (default 5000, 0 skips it);
// RELAY_INGEST_PERF=<file> records the session with `perf record -g` during the first round.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { verifyEvent } from 'nostr-tools/pure';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';

const [binDir, eventsArg, roundsArg, windowArg, pubsArg] = process.argv.slice(2);
if (!binDir) {
  console.error('usage: run.mjs <bin dir> [events] [rounds] [window] [publications]');
  process.exit(2);
}
process.env.VRELL_BIN_DIR = path.resolve(binDir);
const { Probe, keypair, now, probeEnv } = await import('../../adapters/tests/mirel_support.mjs');
const N = Number(eventsArg ?? 100000);
const ROUNDS = Number(roundsArg ?? 3);
const WINDOW = Number(windowArg ?? 4000);
const PUBS = Number(pubsArg ?? 200);
const NODE_SAMPLE = Math.min(N, Number(process.env.RELAY_INGEST_NODE_SAMPLE ?? 5000));

function allowedCpus() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1];
  const cpus = [];
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (b ?? a); c += 1) cpus.push(c);
  }
  return cpus;
}
// One CPU by default; a taskset list (e.g. "4-7") spreads the session's threads for comparison.
const CPU = process.env.RELAY_INGEST_CPU ?? String(allowedCpus().at(-1));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const relay = await startFakeMirelRelay();
const me = keypair();
const owner = keypair();
const channel = randomUUID();
relay.store(relay.sign({ kind: 39002, tags: [['d', channel], ['p', me.pk]] }));
relay.store(relay.sign({ kind: 39000, tags: [['d', channel]] }));

function rawRound() {
  const run = spawnSync('taskset', ['-c', String(CPU), path.join(binDir, 'bench_relay_verify'), eventsFile], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`bench_relay_verify failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const probe = new Probe([], probeEnv({
  MIREL_PRIVATE_KEY: me.skHex,
  MIREL_RELAY_URL: relay.wsUrl,
  MIREL_ACP_AGENT_OWNER: owner.pk,
  VRELL_LOG: 'vrell_acp=warn',
}));
// The session's CPU time (user and system, all threads), in seconds.
const cpuSeconds = () => {
  const fields = readFileSync(`/proc/${probe.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
// Context switches of the session's threads: [waits, preemptions].
const switches = () => {
  let waits = 0, preempted = 0;
  for (const task of readdirSync(`/proc/${probe.child.pid}/task`)) {
    const status = readFileSync(`/proc/${probe.child.pid}/task/${task}/status`, 'utf8');
    waits += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
    preempted += Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
  }
  return [waits, preempted];
};
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${probe.child.pid}/status`, 'utf8'))[1]);
await probe.call({ op: 'mode', outcome: 'count' }, 'mode');
// Every thread of the session's process on the one CPU.
const pinned = spawnSync('taskset', ['-a', '-p', '-c', String(CPU), String(probe.child.pid)], { encoding: 'utf8' });
if (pinned.status !== 0) throw new Error(`taskset failed: ${pinned.stderr}`);
probe.send({ op: 'run' });
await relay.waitFor(() => relay.inFrames(0).some((f) => f.startsWith(`["REQ","${channel}"`)), 20000, 'subscription');
const conn = relay.connections[0];

// Signed by our own signer (nostr_tool): signing 100,000 events in JavaScript would take minutes.
// Dated at the present, once the session has subscribed: not older than its `since`, and not ahead
// of its clock (events dated more than a few minutes ahead are skipped).
const start = now();
const requests = [];
for (let i = 0; i < N; i += 1)
  requests.push(JSON.stringify({ op: 'sign', key: owner.skHex, kind: 9, created_at: start, content: `message ${i}`, tags: [['h', channel], ['p', me.pk]] }));
// Signed in a child without blocking this process: the fake relay lives here and must keep
// answering the session (a presence left unacknowledged for 30 s ends its connection).
const signedText = await new Promise((resolve, reject) => {
  const tool = spawn(path.join(binDir, 'nostr_tool'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const chunks = [];
  tool.stdout.on('data', (c) => chunks.push(c));
  tool.on('error', reject);
  tool.on('exit', (code) => (code === 0 ? resolve(Buffer.concat(chunks).toString('utf8')) : reject(new Error(`nostr_tool exited ${code}`))));
  tool.stdin.end(requests.join('\n') + '\n');
});
const events = signedText.trimEnd().split('\n').map((l) => JSON.parse(l).event);
const frames = events.map((e) => JSON.stringify(['EVENT', channel, e]));
const scratch = mkdtempSync(path.join(os.tmpdir(), 'relay-ingest-'));
const eventsFile = path.join(scratch, 'events.jsonl');
writeFileSync(eventsFile, events.map((e) => JSON.stringify(e)).join('\n') + '\n');

// nostr-tools over a sample (fresh copies: verifyEvent caches its answer on the object).
// Lets the fake relay, which lives in this process, answer what came in while a step held it.
const breathe = () => new Promise((resolve) => setTimeout(resolve, 200));
await breathe();

let nodeRate = null;
if (NODE_SAMPLE > 0) {
  const copies = events.slice(0, NODE_SAMPLE).map((e) => ({ ...e, tags: e.tags.map((t) => [...t]) }));
  const t = process.hrtime.bigint();
  for (const e of copies) if (!verifyEvent(e)) throw new Error('node refused an event');
  nodeRate = NODE_SAMPLE / (Number(process.hrtime.bigint() - t) / 1e9);
  await breathe();
}

const counted = () => probe.lines.reduce((n, l) => (l.count > n ? l.count : n), 0);
const memory = [[0, rss()]];

async function intakeRound(profile) {
  let perf = null;
  if (profile) {
    perf = spawn('perf', ['record', '-g', '-o', profile, '-p', String(probe.child.pid)], { stdio: 'ignore' });
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  const base = counted();
  let sent = 0;
  const cpu = cpuSeconds();
  const [waits0, preempted0] = switches();
  let sending = 0n;
  const t = process.hrtime.bigint();
  while (sent < N) {
    const target = Math.min(N, counted() - base + WINDOW);
    const s0 = process.hrtime.bigint();
    while (sent < target) conn.ws.send(frames[sent++]);
    sending += process.hrtime.bigint() - s0;
    await probe.waitFor(() => counted() - base >= Math.min(N, sent - WINDOW / 2), 120000, 'progress');
  }
  await probe.waitFor(() => counted() - base >= N, 300000, 'all inputs');
  const seconds = Number(process.hrtime.bigint() - t) / 1e9;
  busy.push((cpuSeconds() - cpu) / seconds);
  driver.push(Number(sending) / 1e9 / seconds);
  const [waits1, preempted1] = switches();
  contextSwitches.push([waits1 - waits0, preempted1 - preempted0]);
  memory.push([counted(), rss()]);
  if (perf) {
    perf.kill('SIGINT');
    await new Promise((resolve) => perf.on('exit', resolve));
  }
  return N / seconds;
}

const busy = [];
const contextSwitches = [];
const driver = [];
const raws = [];
const rawCpu = [];
const parsedKeys = [];
const checks = [];
const intakes = [];
for (let r = 0; r < ROUNDS; r += 1) {
  const raw = rawRound();
  await breathe();
  raws.push(raw.raw);
  rawCpu.push(raw.raw / raw.cpu);
  parsedKeys.push(raw.raw_parsed_keys);
  checks.push(raw.verify_event);
  intakes.push(await intakeRound(r === 0 ? process.env.RELAY_INGEST_PERF : null));
  console.log(`round ${r + 1}: intake ${intakes.at(-1).toFixed(0)} events/s (session on CPU ${(100 * busy.at(-1)).toFixed(0)}%, driver sending ${(100 * driver.at(-1)).toFixed(0)}%, session waited ${contextSwitches.at(-1)[0]} times, preempted ${contextSwitches.at(-1)[1]}), raw verify ${raw.raw.toFixed(0)} events/s (on CPU ${(100 * raw.cpu).toFixed(0)}%), keys parsed beforehand ${raw.raw_parsed_keys.toFixed(0)} events/s, verify_event ${raw.verify_event.toFixed(0)} events/s`);
}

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
await probe.close();
await relay.close();
rmSync(scratch, { recursive: true, force: true });

const intake = median(intakes);
const raw = median(raws);
console.log(`events: ${N} a round, rounds: ${ROUNDS}, window: ${WINDOW}, CPU: ${CPU}`);
// Events per CPU-second: on a loaded machine the wall rates swing with what else runs on the CPU.
const intakeCpu = median(intakes.map((rate, i) => rate / busy[i]));
console.log(`per CPU-second: intake ${intakeCpu.toFixed(0)} events/s, raw verify ${median(rawCpu).toFixed(0)} events/s, ratio ${(intakeCpu / median(rawCpu)).toFixed(2)}`);
console.log(`raw verify with every key parsed beforehand (the floor): ${median(parsedKeys).toFixed(0)} events/s; intake ${(intake / median(parsedKeys)).toFixed(2)}x of it`);
console.log(`verify_event (id and signature, same events, same CPU): ${median(checks).toFixed(0)} events/s`);
if (nodeRate !== null) console.log(`nostr-tools verifyEvent (${NODE_SAMPLE} events, unpinned): ${nodeRate.toFixed(0)} events/s; intake ${(intake / nodeRate).toFixed(2)}x`);
console.log(`resident memory (inputs, KiB): ${memory.map(([n, kb]) => `${n}:${kb}`).join(' ')}`);
console.log(`publication to EVENT (ms, ${PUBS}): p50 ${latencies[Math.floor(PUBS / 2)].toFixed(2)}, p99 ${latencies[Math.floor(PUBS * 0.99)].toFixed(2)}, max ${latencies.at(-1).toFixed(2)}`);
console.log(`relay_ingest: intake ${intake.toFixed(0)} events/s, raw verify ${raw.toFixed(0)} events/s, ratio ${(intake / raw).toFixed(2)}`);

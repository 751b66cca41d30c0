// The publisher's control loop against a scripted relay (the fake host relay plays the relay):
// keep-alive, publications and their capacity, requests, approvals, claims, opens and silence.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { BEARER, advertise, framesOf, nextOf, publisherProbe, sleep } from './host_publisher_support.mjs';

const AGENT = '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
const HANDLE = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const SESSION = '11111111-2222-4333-8444-555555555555';
const QUIET = 'host_heartbeat=600000,host_silence=600000,host_pair=600000';

let relay;
const runs = [];

before(async () => {
  relay = await startFakeHostRelay({ prefix: '/ws' });
});
after(async () => {
  for (const run of runs) run.kill();
  await relay.close();
});
beforeEach(() => {
  relay.reset();
  relay.connections.length = 0;
});

// Starts the loop and returns it with its control connection, once advertised.
async function startLoop({ durations = QUIET, env = {}, autoPong = true } = {}) {
  let hello;
  relay.onControl = async (conn) => {
    if (autoPong) {
      conn.ws.on('message', (data, isBinary) => {
        if (!isBinary && JSON.parse(data.toString()).type === 'ping') conn.send({ type: 'pong' });
      });
    }
    hello = await advertise(conn);
  };
  const run = publisherProbe('loop', relay.base, { durations, env });
  runs.push(run);
  await run.waitLine((l) => l.advertised);
  const control = await relay.connection('control');
  return { run, control, hello: () => hello };
}

const request = (handle, operation = { kind: 'connect', port: 9 }) => ({
  type: 'request',
  handle,
  request_id: AGENT,
  agent: AGENT,
  session_id: SESSION,
  operation,
});

test('the control hello carries the name, role, bearer and an empty proof', async () => {
  const { run, hello } = await startLoop({ env: { HOST_PROBE_NAME: 'my-mac' } });
  const h = hello();
  assert.deepEqual(h.keys, ['name', 'role', 'bearer', 'host_proof']);
  assert.deepEqual(h.json, { name: 'my-mac', role: 'host', bearer: BEARER, host_proof: '' });
  assert.equal(relay.upgrades[0].url.pathname, '/ws/hosts/control');
  run.kill();
  assert.ok(run.clean());
});

test('the first ping goes out at once and pongs answer pings first in, first out', async () => {
  const { run, control } = await startLoop({ autoPong: false });
  const first = await control.next({ timeoutMs: 5000 });
  assert.equal(first.json.type, 'ping');
  run.send({ op: 'withdraw', exposure: HANDLE });
  assert.deepEqual((await control.next()).json, { type: 'withdraw', exposure: HANDLE });
  assert.equal((await control.next()).json.type, 'ping');
  const other = '22222222-2222-4222-8222-222222222222';
  run.send({ op: 'withdraw', exposure: other });
  assert.deepEqual((await control.next()).json, { type: 'withdraw', exposure: other });
  assert.equal((await control.next()).json.type, 'ping');
  // The first pong answers the tick, the second the first withdrawal.
  control.send({ type: 'pong' });
  control.send({ type: 'pong' });
  const confirmed = await run.waitLine((l) => 'withdrawn' in l);
  assert.deepEqual(confirmed, { withdrawn: HANDLE, confirmed: true });
  control.send({ type: 'pong' });
  assert.deepEqual(await run.waitLine((l) => l.withdrawn === other), { withdrawn: other, confirmed: true });
  run.kill();
});

test('the 17th publication is refused without a frame', async () => {
  const { run, control } = await startLoop();
  for (let i = 0; i < 17; i++) run.send({ op: 'publish', agent: AGENT, operation: { kind: 'connect', port: 8000 + i } });
  const refused = await run.waitLine((l) => 'publish_error' in l);
  assert.equal(refused.publish_error, 'host call transport failed: host publication capacity reached');
  run.send({ op: 'withdraw', exposure: HANDLE });
  await nextOf(control, 'withdraw');
  const publishes = framesOf(control, 'publish');
  assert.equal(publishes.length, 16);
  assert.deepEqual(Object.keys(publishes[0].json), ['type', 'publisher', 'agent', 'operation']);
  assert.equal(publishes[0].json.agent, AGENT);
  assert.deepEqual(publishes[0].json.operation, { kind: 'connect', port: 8000 });
  // An answer frees a place: "unavailable" for one publication.
  control.send({ type: 'unavailable', publisher: publishes[3].json.publisher });
  assert.equal((await run.waitLine((l) => 'publish_error' in l && l !== refused)).publish_error, 'host exposure unavailable');
  run.kill();
});

test('a publication completes, and dropping its token withdraws it', async () => {
  const { run, control } = await startLoop();
  run.send({ op: 'publish', agent: AGENT, operation: { kind: 'exec', argv: ['true'], timeout: 5 } });
  const publish = await nextOf(control, 'publish');
  // The relay sees the operation as the owner gave it (no pinned working directory).
  assert.deepEqual(publish.json.operation, { kind: 'exec', argv: ['true'], timeout: 5, piped_stdin: false });
  control.send({ type: 'published', publisher: `{${publish.json.publisher.toUpperCase()}}`, exposure: HANDLE });
  assert.deepEqual(await run.waitLine((l) => 'published' in l), { published: HANDLE });
  run.send({ op: 'drop', exposure: HANDLE });
  assert.deepEqual((await nextOf(control, 'withdraw')).json, { type: 'withdraw', exposure: HANDLE });
  run.kill();
});

test('a receipt for an unknown publisher ends the loop', async () => {
  const { run, control } = await startLoop();
  control.send({ type: 'published', publisher: AGENT, exposure: HANDLE });
  assert.equal(await run.ended(), 'host call transport failed: unexpected publication receipt');
});

test('malformed frames end the loop with their texts', async () => {
  const cases = [
    [{ handle: HANDLE }, 'host call transport failed: missing type'],
    [{ type: 'choice', handle: HANDLE, choice: 'APPROVED' }, 'invalid host payload: unknown variant `APPROVED`, expected one of `approved`, `declined`, `unavailable`'],
    [{ type: 'closed', handle: HANDLE }, 'host call transport failed: missing state'],
    [{ type: 'ready', handle: HANDLE, port: 70000 }, 'invalid host payload: invalid value: integer `70000`, expected u16'],
    [{ ...request(HANDLE), extra: 1 }, 'invalid host payload: unknown field `extra`, expected one of `handle`, `request_id`, `agent`, `session_id`, `operation`'],
  ];
  for (const [frame, text] of cases) {
    relay.connections.length = 0;
    const { run, control } = await startLoop();
    control.send(frame);
    assert.equal(await run.ended(), text, JSON.stringify(frame));
  }
});

test('without an event sink a request is declined with its handle as received, or null', async () => {
  const { run, control } = await startLoop({ env: { HOST_PROBE_NO_SINK: '1' } });
  control.send({ type: 'request', handle: 'not-a-uuid', extra: true });
  assert.deepEqual((await nextOf(control, 'decline')).json, { type: 'decline', handle: 'not-a-uuid' });
  control.send({ type: 'request' });
  assert.deepEqual((await nextOf(control, 'decline')).json, { type: 'decline', handle: null });
  run.kill();
});

test('an approval without a preceding allow ends the loop', async () => {
  const { run, control } = await startLoop();
  control.send(request(HANDLE));
  await run.waitLine((l) => l.event?.type === 'request');
  control.send({ type: 'choice', handle: HANDLE, choice: 'approved' });
  assert.equal(await run.ended(), 'host call transport failed: unexpected interactive approval');
});

test('allow, approval, then stop on the unclaimed approval: withdraw, ping, closed "stopped"', async () => {
  const { run, control } = await startLoop();
  control.send(request(HANDLE.toUpperCase()));
  const asked = await run.waitLine((l) => l.event?.type === 'request');
  assert.equal(asked.event.handle, HANDLE);
  run.send({ op: 'decide', decision: 'allow', handle: HANDLE });
  assert.deepEqual((await nextOf(control, 'allow')).json, { type: 'allow', handle: HANDLE });
  assert.deepEqual(await run.waitLine((l) => 'decided' in l), { decided: 'allow', error: null });
  control.send({ type: 'choice', handle: HANDLE, choice: 'approved' });
  await run.waitLine((l) => l.event?.type === 'choice' && l.event.choice === 'approved');
  run.send({ op: 'decide', decision: 'stop', handle: HANDLE });
  assert.deepEqual((await nextOf(control, 'withdraw')).json, { type: 'withdraw', exposure: HANDLE });
  assert.equal((await control.next()).json.type, 'ping');
  const closed = await run.waitLine((l) => l.event?.type === 'closed');
  assert.deepEqual(closed.event, { type: 'closed', handle: HANDLE, state: 'stopped' });
  // Allowing an unknown request is only answered.
  run.send({ op: 'decide', decision: 'allow', handle: AGENT });
  assert.deepEqual(await run.waitLine((l) => l.decided === 'allow' && l.error), {
    decided: 'allow',
    error: 'host call transport failed: unknown host request',
  });
  run.kill();
});

test('an open before the claim ends the loop with "unclaimed exposure"', async () => {
  const { run, control } = await startLoop();
  run.send({ op: 'publish', agent: AGENT, operation: { kind: 'connect', port: 9 } });
  const publish = await nextOf(control, 'publish');
  control.send({ type: 'published', publisher: publish.json.publisher, exposure: HANDLE });
  await run.waitLine((l) => 'published' in l);
  control.send({ type: 'open', handle: HANDLE, ticket: 't' });
  assert.equal(await run.ended(), 'host call transport failed: unclaimed exposure');
});

test('a claimed connect exposure serves 16 streams at once; the 17th open is ignored', async () => {
  const { run, control } = await startLoop();
  run.send({ op: 'publish', agent: AGENT, operation: { kind: 'connect', port: 9 } });
  const publish = await nextOf(control, 'publish');
  control.send({ type: 'published', publisher: publish.json.publisher, exposure: HANDLE });
  await run.waitLine((l) => 'published' in l);
  control.send({ type: 'claimed', exposure: HANDLE, handle: HANDLE, expires_at_ms: Date.now() + 600000 });
  const claimed = await run.waitLine((l) => l.event?.type === 'claimed');
  assert.equal(claimed.event.handle, HANDLE);
  for (let i = 0; i < 17; i++) control.send({ type: 'open', handle: HANDLE, ticket: `ticket-${i}` });
  for (let i = 0; i < 16; i++) {
    const stream = await relay.connection('streams', i);
    const hello = await stream.helloMessage();
    assert.deepEqual(hello.keys, ['ticket', 'role', 'bearer', 'host_proof']);
    assert.equal(hello.json.host_proof, 'host-proof-secret-b7d2');
  }
  // Everything the loop did for the 17th open has happened once a later command is answered.
  run.send({ op: 'withdraw', exposure: AGENT });
  await run.waitLine((l) => l.withdrawn === AGENT);
  await sleep(200);
  assert.equal(relay.connectionsOf('streams').length, 16);
  assert.deepEqual(relay.connectionsOf('streams').map((c) => c.messages[0].json.ticket).sort(),
    Array.from({ length: 16 }, (_, i) => `ticket-${i}`).sort());
  // Withdrawing the exposure ends its streams.
  run.send({ op: 'drop', exposure: HANDLE });
  for (const stream of relay.connectionsOf('streams')) await stream.waitClosed();
  run.kill();
  assert.ok(run.clean());
});

test('silence ends the loop with "publisher control timed out"', async () => {
  const { run, control } = await startLoop({ autoPong: false, durations: 'host_heartbeat=100,host_silence=600' });
  const started = Date.now();
  assert.equal(await run.ended(), 'host call transport failed: publisher control timed out');
  assert.ok(Date.now() - started >= 500);
  assert.ok(framesOf(control, 'ping').length >= 4);
});

// The Mac sharing manager through the headless driver against the fake host relay: enable and its
// handshake, the busy flag, publish and withdraw, access requests through their states, the end
// of the loop, disable and disconnect.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { startFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { API_KEY, HOST_PROOF, credentialHome, dataHome, sleep, startDriver } from './mac_sharing_support.mjs';

const AGENT = '0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d';
const SESSION = '11111111-2222-4333-8444-555555555555';
const H1 = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const H2 = '7f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';
const CHANGED = 'Mac sharing state changed. Read its current status before retrying.';

let relay;
let agentsBase;
const drivers = [];

before(async () => {
  relay = await startFakeHostRelay({ prefix: '/ws' });
  agentsBase = `http://127.0.0.1:${relay.port}/agents`;
});
after(async () => {
  for (const d of drivers) d.stop();
  await relay.close();
});
beforeEach(() => {
  relay.reset();
  relay.connections.length = 0;
});

function driver(options = {}) {
  const d = startDriver({ agentsBase, durations: 'host_heartbeat=600000,host_silence=600000', ...options });
  drivers.push(d);
  return d;
}

// The relay's control script: advertises (unless told to hold) and answers pings (unless
// `pongs` is false); publications are answered with exposures from `exposures`.
function script({ advertise = true, pongs = true, exposures = [] } = {}) {
  const state = { control: undefined, exposures: [...exposures] };
  relay.onControl = async (conn) => {
    state.control = conn;
    conn.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const frame = JSON.parse(data.toString());
      if (frame.type === 'ping' && pongs) conn.send({ type: 'pong' });
      if (frame.type === 'publish' && state.exposures.length)
        conn.send({ type: 'published', publisher: frame.publisher, exposure: state.exposures.shift() });
    });
    await conn.helloMessage();
    if (advertise) conn.send({ type: 'advertised', host_proof: HOST_PROOF });
  };
  return state;
}

const frames = (conn, type) => conn.messages.slice(1).filter((m) => m.json?.type === type).map((m) => m.json);

// The frames of `type` once there are at least `count` of them (the relay may read them a little
// after the publisher reported them sent).
async function waitFrames(conn, type, count) {
  for (let i = 0; i < 1000; i++) {
    const all = frames(conn, type);
    if (all.length >= count) return all;
    await sleep(20);
  }
  throw new Error(`fewer than ${count} ${type} frames`);
}

async function enabled(d, handle = 'my-mac', options) {
  const state = script(options);
  const snap = await d.ok('mac_sharing_enable', { handle });
  return { state, snap, control: await relay.connection('control') };
}

test('enable: the handshake, the snapshot, the same handle again, another handle', async () => {
  const d = driver();
  const { snap, control } = await enabled(d);
  const hello = await control.helloMessage();
  assert.deepEqual(hello.keys, ['name', 'role', 'bearer', 'host_proof']);
  assert.deepEqual(hello.json, { name: 'my-mac', role: 'host', bearer: API_KEY, host_proof: '' });
  assert.equal(relay.upgrades[0].url.pathname, '/ws/hosts/control');
  assert.deepEqual(snap, {
    supported: true,
    availability: 'online',
    requests_enabled: true,
    handle: 'my-mac',
    detail: null,
    publications: [],
  });
  assert.deepEqual(await d.ok('mac_sharing_enable', { handle: 'my-mac' }), snap);
  assert.equal(relay.connectionsOf('control').length, 1);
  assert.deepEqual(await d.call('mac_sharing_enable', { handle: 'other-mac' }), {
    id: 3,
    error: 'Disable Mac sharing before changing its handle.',
  });
  const bad = await d.call('mac_sharing_enable', { handle: 'A-mac' });
  assert.match(bad.error, /^Handle must be 3–63 lowercase/);
  d.stop();
  assert.ok(d.clean());
});

test('enable: busy while the handshake waits; no advertisement fails with the connection text', async () => {
  const d = driver({ durations: 'host_reply=1500,host_heartbeat=600000,host_silence=600000' });
  script({ advertise: false });
  const first = d.start('mac_sharing_enable', { handle: 'my-mac' });
  await relay.connection('control');
  const second = await d.call('mac_sharing_enable', { handle: 'my-mac' });
  assert.equal(second.error, 'Another Mac sharing operation is already in progress.');
  const text = 'Mac sharing could not be enabled. Check your connection and try again.';
  assert.equal((await first).error, text);
  const status = await d.ok('mac_sharing_status');
  assert.equal(status.detail, text);
  assert.equal(status.availability, 'offline');
  d.stop();
});

test('enable without a credential asks to sign in', async () => {
  const d = driver({ home: credentialHome({ signedIn: false }) });
  assert.equal((await d.call('mac_sharing_enable', { handle: 'my-mac' })).error, 'Sign in before enabling Mac sharing.');
  d.stop();
});

test('a key only in the environment is not a sign-in: the credential home holds it', async () => {
  const d = driver({ home: credentialHome({ signedIn: false }), env: { VRELL_API_KEY: API_KEY } });
  assert.equal((await d.call('mac_sharing_enable', { handle: 'my-mac' })).error, 'Sign in before enabling Mac sharing.');
  assert.equal(relay.connections.length, 0);
  d.stop();
});

test('the Custom proxy saved before start makes sharing unavailable; the System mode does not', async () => {
  const proxyText = 'Mac sharing is unavailable while Custom proxy is active.';
  const d = driver({ data: dataHome({ proxy: 'http://127.0.0.1:3128' }) });
  const status = await d.ok('mac_sharing_status');
  assert.equal(status.availability, 'unavailable');
  assert.equal(status.requests_enabled, false);
  assert.equal(status.detail, proxyText);
  assert.equal((await d.call('mac_sharing_enable', { handle: 'my-mac' })).error, proxyText);
  // The proxy rule comes before the busy flag: a second enable gets the same text.
  assert.equal((await d.call('mac_sharing_enable', { handle: 'my-mac' })).error, proxyText);
  const publish = await d.call('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'connect', port: 8080 } });
  assert.equal(publish.error, proxyText);
  assert.equal((await d.call('mac_sharing_allow_once', { handle: H1 })).error, proxyText);
  assert.equal(relay.connections.length, 0);
  d.stop();

  const plain = driver();
  const offline = await plain.ok('mac_sharing_status');
  assert.equal(offline.availability, 'offline');
  assert.equal(offline.detail, null);
  plain.stop();
});

test('publish and withdraw: errors, the sort order, confirmed and unacknowledged withdrawals', async () => {
  const d = driver({ durations: 'host_reply=800,host_heartbeat=600000,host_silence=600000' });
  assert.equal((await d.call('mac_sharing_publish', { agentId: 'x', operation: { kind: 'connect', port: 22 } })).error,
    'Choose an agent with a valid UUID.');
  assert.equal((await d.call('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'connect', port: 22 } })).error,
    'Enable Mac sharing before publishing an operation.');
  const { state, control } = await enabled(d, 'my-mac', { exposures: [H2, H1] });
  const one = await d.ok('mac_sharing_publish', { agentId: AGENT.toUpperCase(), operation: { kind: 'connect', port: 22 } });
  assert.equal(one.publications.length, 1);
  const p = one.publications[0];
  assert.equal(p.exposure, H2);
  assert.equal(p.agent_id, AGENT);
  assert.equal(p.status, 'published');
  assert.equal(p.expires_at_ms - p.published_at_ms, 300000);
  assert.deepEqual(Object.keys(p), ['exposure', 'agent_id', 'operation', 'status', 'detail', 'published_at_ms', 'expires_at_ms']);
  const two = await d.ok('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'exec', argv: ['true'], cwd: '/tmp', timeout: 5 } });
  assert.deepEqual(two.publications.map((x) => x.exposure), [H2, H1]);
  assert.deepEqual(two.publications[1].operation, { kind: 'exec', argv: ['true'], cwd: '/tmp', timeout: 5, piped_stdin: false });
  // The relay refuses the next one.
  const refused = d.start('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'connect', port: 23 } });
  const publish = await (async () => {
    for (;;) {
      const all = frames(control, 'publish');
      if (all.length === 3) return all[2];
      await sleep(20);
    }
  })();
  control.send({ type: 'unavailable', publisher: publish.publisher });
  assert.equal((await refused).error, 'The operation could not be published. No retry was attempted.');

  const withdrawn = await d.ok('mac_sharing_withdraw', { exposure: H1.toUpperCase() });
  assert.equal(withdrawn.publications.find((x) => x.exposure === H1).status, 'withdrawn');
  // The confirmed withdrawal, then the one the released token queues.
  assert.deepEqual(await waitFrames(control, 'withdraw', 2), [{ type: 'withdraw', exposure: H1 }, { type: 'withdraw', exposure: H1 }]);
  await sleep(100);
  const before = control.messages.length;
  await d.ok('mac_sharing_withdraw', { exposure: H1 });
  assert.equal(control.messages.length, before, 'a withdrawn publication sends nothing');
  assert.equal((await d.call('mac_sharing_withdraw', { exposure: AGENT })).error, 'Publication is not retained in this process.');
  assert.equal((await d.call('mac_sharing_withdraw', { exposure: 'x' })).error, 'Invalid publication identifier.');

  // Without pongs the withdrawal stays uncertain; a retry sends it again.
  control.ws.removeAllListeners('message');
  control.ws.on('message', (data, isBinary) => control.messages.push({ json: isBinary ? undefined : JSON.parse(data.toString()) }));
  const uncertain = await d.ok('mac_sharing_withdraw', { exposure: H2 });
  const u = uncertain.publications.find((x) => x.exposure === H2);
  assert.equal(u.status, 'withdraw_uncertain');
  assert.equal(u.detail, 'Withdrawal was not acknowledged; the final publication state is uncertain.');
  control.ws.on('message', (data, isBinary) => {
    if (!isBinary && JSON.parse(data.toString()).type === 'ping') control.send({ type: 'pong' });
  });
  // The earlier pings (tick, uncertain withdrawal) are answered first, in order.
  control.send({ type: 'pong' });
  control.send({ type: 'pong' });
  await sleep(100);
  const retried = await d.ok('mac_sharing_withdraw', { exposure: H2 });
  assert.equal(retried.publications.find((x) => x.exposure === H2).status, 'withdrawn');
  assert.equal(frames(control, 'withdraw').filter((f) => f.exposure === H2).length >= 2, true);
  assert.ok(state.control);
  d.stop();
  assert.ok(d.clean());
});

test('a request through pending, approved, claimed, ready, stopping and closed', async () => {
  const d = driver();
  const { control } = await enabled(d);
  const seen = d.events().length;
  control.send({ type: 'request', handle: H1, request_id: AGENT, agent: AGENT, session_id: SESSION, operation: { kind: 'connect', port: 22 } });
  let list = await d.waitEvent((l) => l.length === 1);
  assert.deepEqual(list[0], {
    request_id: AGENT,
    handle: H1,
    host: 'my-mac',
    session_id: SESSION,
    agent_id: AGENT,
    requested_operation: { kind: 'connect', port: 22 },
    operation: { kind: 'connect', port: 22 },
    status: 'pending',
    detail: null,
    bound_port: null,
    expires_at_ms: null,
  });
  // A refused operation is retained as unavailable with the check's text.
  control.send({ type: 'request', handle: H2, request_id: AGENT, agent: AGENT, session_id: SESSION, operation: { kind: 'exec', argv: ['ls'], timeout: 301 } });
  list = await d.waitEvent((l) => l.length === 2);
  assert.equal(list[1].status, 'unavailable');
  assert.equal(list[1].detail, 'Exec timeout must be between 1 and 300 seconds.');

  const allowed = await d.ok('mac_sharing_allow_once', { handle: H1 });
  assert.equal(allowed[0].status, 'pending');
  assert.deepEqual(await waitFrames(control, 'allow', 1), [{ type: 'allow', handle: H1 }]);
  // A second allow while the first is in flight changes nothing and sends nothing.
  await d.ok('mac_sharing_allow_once', { handle: H1 });
  assert.equal(frames(control, 'allow').length, 1);
  control.send({ type: 'choice', handle: H1, choice: 'approved' });
  await d.waitEvent((l) => l[0]?.status === 'approved');
  const expires = Date.now() + 60000;
  control.send({ type: 'claimed', handle: H1, exposure: H1, expires_at_ms: expires });
  list = await d.waitEvent((l) => l[0]?.status === 'claimed');
  assert.equal(list[0].expires_at_ms, expires);
  control.send({ type: 'ready', handle: H1, port: 4567 });
  list = await d.waitEvent((l) => l[0]?.status === 'ready');
  assert.equal(list[0].bound_port, 4567);
  const stopping = await d.ok('mac_sharing_stop', { handle: H1 });
  assert.equal(stopping[0].status, 'stopping');
  assert.equal(stopping[0].detail, "Stop was requested; waiting for the relay's closed event.");
  assert.deepEqual(await waitFrames(control, 'stop', 1), [{ type: 'stop', handle: H1 }]);
  control.send({ type: 'closed', handle: H1, state: 'exited' });
  list = await d.waitEvent((l) => l[0]?.status === 'closed');
  assert.equal(list[0].detail, 'The process exited. This notification does not include an exit code.');
  // Answers that do not apply change nothing; bad handles are refused and still emit.
  const count = d.events().length;
  await d.ok('mac_sharing_decline', { handle: H1 });
  assert.equal((await d.call('mac_sharing_decline', { handle: 'abc' })).error, 'Invalid Mac access request handle.');
  assert.equal((await d.call('mac_sharing_decline', { handle: AGENT })).error, 'Mac access request is not retained in this process.');
  await d.waitLine(() => d.events().length >= count + 3);
  assert.ok(d.events().length > seen + 8, 'every change was emitted');
  assert.deepEqual(await d.ok('mac_sharing_requests'), d.events().at(-1));
  d.stop();
});

test('the loop ending closes open requests and takes sharing offline', async () => {
  const d = driver();
  const { control } = await enabled(d);
  control.send({ type: 'request', handle: H1, request_id: AGENT, agent: AGENT, session_id: SESSION, operation: { kind: 'connect', port: 22 } });
  control.send({ type: 'request', handle: H2, request_id: AGENT, agent: AGENT, session_id: SESSION, operation: { kind: 'connect', port: 23 } });
  await d.waitEvent((l) => l.length === 2);
  await d.ok('mac_sharing_decline', { handle: H2 });
  control.send({ type: 'choice', handle: H2, choice: 'declined' });
  await d.waitEvent((l) => l[1]?.status === 'declined');
  control.close(1000);
  const list = await d.waitEvent((l) => l[0]?.status === 'unavailable');
  assert.equal(list[0].detail, 'The Mac publisher disconnected before this request reached a terminal state.');
  assert.equal(list[1].status, 'declined');
  const status = await d.ok('mac_sharing_status');
  assert.equal(status.availability, 'offline');
  assert.equal(status.handle, null);
  assert.equal(status.detail, 'Mac sharing disconnected. Enable it again before publishing or answering requests.');
  assert.equal((await d.call('mac_sharing_allow_once', { handle: H1 })).error, undefined);
  d.stop();
});

test('disable withdraws publications, closes requests and ends the loop', async () => {
  const d = driver();
  const { control } = await enabled(d, 'my-mac', { exposures: [H1] });
  await d.ok('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'connect', port: 22 } });
  control.send({ type: 'request', handle: H2, request_id: AGENT, agent: AGENT, session_id: SESSION, operation: { kind: 'connect', port: 22 } });
  await d.waitEvent((l) => l.length === 1);
  const snap = await d.ok('mac_sharing_disable');
  assert.equal(snap.availability, 'offline');
  assert.equal(snap.handle, null);
  assert.equal(snap.detail, null);
  assert.equal(snap.publications[0].status, 'withdrawn');
  // The confirmed withdrawal; the released token may queue one more.
  assert.deepEqual((await waitFrames(control, 'withdraw', 1)).map((f) => f.exposure)[0], H1);
  assert.ok(frames(control, 'withdraw').every((f) => f.exposure === H1));
  const list = await d.waitEvent((l) => l[0]?.status === 'unavailable');
  assert.equal(list[0].detail, 'The Mac publisher disconnected before this request reached a terminal state.');
  await control.waitClosed();
  // A late event of the old session is not applied (its socket is gone); enable works again.
  script();
  assert.equal((await d.ok('mac_sharing_enable', { handle: 'my-mac' })).availability, 'online');
  d.stop();
});

test('disconnect empties the state at once and still withdraws the live publications', async () => {
  const d = driver();
  const { control } = await enabled(d, 'my-mac', { exposures: [H1, H2] });
  await d.ok('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'connect', port: 22 } });
  await d.ok('mac_sharing_publish', { agentId: AGENT, operation: { kind: 'connect', port: 23 } });
  await d.disconnect();
  assert.deepEqual(d.events().at(-1), []);
  const snap = await d.ok('mac_sharing_status');
  assert.deepEqual(snap, { supported: true, availability: 'offline', requests_enabled: false, handle: null, detail: null, publications: [] });
  await control.waitClosed();
  assert.deepEqual((await waitFrames(control, 'withdraw', 2)).map((f) => f.exposure).sort(), [H1, H2].sort());
  d.stop();
});

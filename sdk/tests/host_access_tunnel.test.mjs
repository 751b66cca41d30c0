// Port tunnels of the agent end against the fake relay, which plays the host's connect end.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { after, before, beforeEach, test } from 'node:test';
import { promisify } from 'node:util';

import { startFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { probe, sleep } from './host_access_support.mjs';

let relay;
let web; // a local HTTP server on the "host" side
const body = crypto.randomBytes(1024 * 1024);

before(async () => {
  relay = await startFakeHostRelay({ prefix: '/ws' });
  web = http.createServer((req, res) => {
    res.writeHead(200, { 'content-length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  await relay.close();
  web.closeAllConnections();
  await new Promise((resolve) => web.close(resolve));
});
beforeEach(() => relay.reset());

const transport = (text) => `host call transport failed: ${text}`;

// Approves a connect to `port`, keeps the ready message, answers pings and (unless `holdOpens`)
// every open request with a ticket.
function tunnelControl(port, { holdOpens = false, pong = true, onOpen } = {}) {
  return async (conn) => {
    conn.hello = await conn.helloMessage();
    conn.send({ type: 'approved', operation: { kind: 'connect', port, local_port: null } });
    conn.ready = (await conn.next()).json;
    conn.opens = [];
    for (;;) {
      const m = await conn.next({ timeoutMs: 120000 });
      if (m.json?.type === 'ping') {
        if (pong) conn.send({ type: 'pong' });
      } else if (m.json?.type === 'open') {
        conn.opens.push(m.json.client_id);
        if (onOpen) onOpen(conn, m.json);
        else if (!holdOpens) conn.send({ client_id: m.json.client_id, ticket: `tk-${m.json.client_id}` });
      }
    }
  };
}

const forwardTo = (port) => async (conn) => {
  await conn.helloMessage();
  conn.send('ready');
  await conn.forwardTo(port);
};

async function waitFor(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

function connectable(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

const portOf = (address) => Number(address.split(':')[1]);

test('curl fetches a 1 MB body through the tunnel, byte for byte, on a port the system chose', async () => {
  relay.onControl = tunnelControl(5432);
  relay.onStreams = forwardTo(web.address().port);
  const run = probe('connect', relay.base, [{ host: 'studio-mac', port: 5432 }]);
  try {
    const { ok } = await run.line(0);
    assert.equal(ok.state, 'ready');
    assert.match(ok.address, /^127\.0\.0\.1:\d+$/);
    const control = relay.connectionsOf('control').at(-1);
    await waitFor(() => control.ready, 'the ready message');
    assert.deepEqual(control.ready, { type: 'ready', port: portOf(ok.address) });
    assert.deepEqual(control.hello.keys, ['request_id', 'name', 'operation', 'role', 'bearer', 'proof']);
    assert.deepEqual(control.hello.json.operation, { kind: 'connect', port: 5432 });
    assert.equal(control.hello.json.name, 'studio-mac');
    assert.equal(ok.id, control.hello.json.request_id);

    const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '60', `http://${ok.address}/`], {
      encoding: 'buffer',
      maxBuffer: 4 * 1024 * 1024,
    });
    assert.equal(stdout.length, body.length);
    assert.ok(stdout.equals(body));
    assert.equal(run.exited, false, 'the tunnel outlives its connections');
  } finally {
    run.kill();
  }
});

test('a local side that finishes writing: frames of at most 32,768 bytes, then an empty frame; reading goes on', async () => {
  let stream;
  relay.onControl = tunnelControl(22);
  relay.onStreams = async (conn) => {
    stream = conn;
    await conn.helloMessage();
    conn.send('ready');
  };
  const run = probe('connect', relay.base, [{ host: 'mac', port: 22 }]);
  try {
    const { ok } = await run.line(0);
    const socket = net.connect(portOf(ok.address), '127.0.0.1');
    const received = [];
    const ended = new Promise((resolve) => socket.on('end', resolve));
    socket.on('data', (chunk) => received.push(chunk));
    socket.end(Buffer.alloc(100000, 5));
    await waitFor(() => stream && stream.messages.slice(1).some((m) => m.binary && m.data.length === 0), 'the empty frame');
    const frames = stream.messages.slice(1).map((m) => m.data.length);
    assert.ok(frames.every((n) => n <= 32768), JSON.stringify(frames));
    assert.equal(frames.at(-1), 0);
    assert.equal(frames.reduce((a, b) => a + b, 0), 100000);
    stream.sendBinary(Buffer.from('bye'));
    stream.sendBinary(Buffer.alloc(0));
    await ended;
    assert.equal(Buffer.concat(received).toString(), 'bye');
  } finally {
    run.kill();
  }
});

test('host_connect failures leave nothing bound', async (t) => {
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, '127.0.0.1', resolve));
  const free = net.createServer();
  await new Promise((resolve) => free.listen(0, '127.0.0.1', resolve));
  const freePort = free.address().port;
  await new Promise((resolve) => free.close(resolve));
  const rows = [
    { name: 'local port in use', control: tunnelControl(5432), request: { host: 'mac', port: 5432, local_port: busy.address().port }, error: transport('Address already in use (os error 98)') },
    { name: 'another published port', control: tunnelControl(5433), request: { host: 'mac', port: 5432, local_port: freePort }, error: transport('wrong published resource') },
    {
      name: 'an exec published under the name',
      control: async (conn) => {
        await conn.helloMessage();
        conn.send({ type: 'approved', operation: { kind: 'exec', argv: ['ls'] } });
      },
      request: { host: 'mac', port: 5432, local_port: freePort },
      error: transport('wrong published resource'),
    },
    { name: 'claim answered unavailable', control: (conn) => conn.send({ type: 'unavailable' }), request: { host: 'mac', port: 5432, local_port: freePort }, error: 'host exposure unavailable' },
    { name: 'claim closed with 1008', control: (conn) => conn.close(1008), request: { host: 'mac', port: 5432, local_port: freePort }, error: 'host exposure unavailable' },
  ];
  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        relay.onControl = row.control;
        const run = probe('connect', relay.base, [row.request]);
        assert.deepEqual(await run.line(0), { error: row.error });
        assert.equal(await run.exit(), 0);
        assert.ok(run.clean());
        if (row.request.local_port === freePort) assert.equal(await connectable(freePort), false);
      });
    }
  } finally {
    busy.close();
  }
});

test('seventeen simultaneous connections: sixteen open at once, the seventeenth when one ends', async () => {
  relay.onControl = tunnelControl(80, { holdOpens: true });
  relay.onStreams = async (conn) => {
    await conn.helloMessage();
    conn.send('ready');
    conn.close(1000); // the stream ends at once, freeing its place
  };
  const run = probe('connect', relay.base, [{ host: 'mac', port: 80 }]);
  const sockets = [];
  try {
    const { ok } = await run.line(0);
    const control = relay.connectionsOf('control').at(-1);
    for (let i = 0; i < 17; i++) {
      const s = net.connect(portOf(ok.address), '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    await waitFor(() => control.opens?.length >= 16, 'sixteen open messages');
    await sleep(500);
    assert.equal(control.opens.length, 16);
    const first = control.opens[0];
    control.send({ type: 'open', client_id: first, ticket: 'tk-1' });
    await waitFor(() => control.opens.length === 17, 'the seventeenth open message');
    assert.equal(new Set(control.opens).size, 17);
  } finally {
    for (const s of sockets) s.destroy();
    run.kill();
  }
});

test('the tunnel ends, and its port refuses, when the relay goes silent, closes or answers wrongly', async (t) => {
  const rows = [
    { name: 'no pongs', control: tunnelControl(80, { pong: false }), durations: 'host_heartbeat=100,host_silence=800', closed: transport('listener control timed out'), minMs: 800 },
    {
      name: 'control closed',
      control: tunnelControl(80),
      after: () => relay.connectionsOf('control').at(-1).close(1000),
      closed: transport('host transport closed'),
    },
    {
      name: 'control closed with 1008',
      control: tunnelControl(80),
      after: () => relay.connectionsOf('control').at(-1).close(1008),
      closed: 'host exposure unavailable',
    },
    {
      name: 'open reply for an unknown client',
      control: tunnelControl(80, { onOpen: (conn) => conn.send({ client_id: 'nobody', ticket: 't' }) }),
      connect: true,
      closed: transport('unknown client'),
    },
    {
      name: 'open reply without a ticket',
      control: tunnelControl(80, { onOpen: (conn, open) => conn.send({ type: 'open', client_id: open.client_id }) }),
      connect: true,
      closed: transport('missing ticket'),
    },
    {
      name: 'a binary control frame',
      control: tunnelControl(80),
      after: () => relay.connectionsOf('control').at(-1).sendBinary(Buffer.from('{}')),
      closed: transport('expected host control frame'),
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      relay.onControl = row.control;
      relay.onStreams = forwardTo(web.address().port);
      const run = probe('connect', relay.base, [{ host: 'mac', port: 80 }], { durations: row.durations ?? '' });
      try {
        const { ok } = await run.line(0);
        const started = Date.now();
        const port = portOf(ok.address);
        await waitFor(() => relay.connectionsOf('control').at(-1).ready, 'the ready message');
        if (row.after) row.after();
        if (row.connect) net.connect(port, '127.0.0.1').on('error', () => {});
        assert.deepEqual(await run.line(1), { closed: row.closed });
        if (row.minMs) assert.ok(Date.now() - started >= row.minMs - 50);
        await waitFor(async () => !(await connectable(port)), 'the port to refuse');
        assert.equal(await connectable(port), false);
      } finally {
        run.kill();
      }
    });
  }
});

test('two calls make two tunnels, each with its own listener and control connection', async () => {
  relay.onControl = tunnelControl(8080);
  relay.onStreams = forwardTo(web.address().port);
  const before = relay.connectionsOf('control').length;
  const run = probe('connect', relay.base, [
    { host: 'mac', port: 8080 },
    { host: 'mac', port: 8080 },
  ]);
  try {
    const [a, b] = [(await run.line(0)).ok, (await run.line(1)).ok];
    assert.notEqual(a.address, b.address);
    assert.notEqual(a.id, b.id);
    assert.equal(relay.connectionsOf('control').length - before, 2);
    for (const address of [a.address, b.address]) {
      const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '60', `http://${address}/`], {
        encoding: 'buffer',
        maxBuffer: 4 * 1024 * 1024,
      });
      assert.ok(stdout.equals(body));
    }
  } finally {
    run.kill();
  }
});

test('dropping the tunnel closes its listener and every tunnelled connection', async () => {
  let stream;
  relay.onControl = tunnelControl(22);
  relay.onStreams = async (conn) => {
    stream = conn;
    await conn.helloMessage();
    conn.send('ready');
  };
  const run = probe('connect', relay.base, [{ host: 'mac', port: 22 }], { env: { HOST_PROBE_DROP_MS: '1500' } });
  try {
    const { ok } = await run.line(0);
    const port = portOf(ok.address);
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    const socketClosed = new Promise((resolve) => socket.on('close', resolve));
    socket.write('held open');
    await waitFor(() => stream && stream.messages.length > 1, 'the tunnelled bytes');
    assert.equal(stream.closed, false);
    assert.deepEqual(await run.line(1), { dropped: true });
    await socketClosed;
    await stream.waitClosed();
    await waitFor(async () => !(await connectable(port)), 'the port to refuse');
    assert.equal(run.exited, false);
  } finally {
    run.kill();
  }
});

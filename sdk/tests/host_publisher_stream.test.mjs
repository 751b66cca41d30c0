// The publisher's stream task against a scripted relay, byte for byte: pairing, exec frames
// (output, exit codes, launch failure, time limit, input, the process group, the environment),
// an expired claim, and port tunnels with half-close.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { startFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { BEARER, HOST_PROOF, publisherProbe, sleep } from './host_publisher_support.mjs';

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

const exec = (argv, extra = {}) => ({ kind: 'exec', argv, cwd: os.tmpdir(), timeout: 30, ...extra });

// Runs one stream; the relay pairs it at once and returns the stream connection.
async function stream(operation, { expiresAt = Date.now() + 600000, pair = 'ready', durations = '' } = {}) {
  let paired;
  const pairedNow = new Promise((resolve) => {
    paired = resolve;
  });
  relay.onStreams = async (conn) => {
    await conn.helloMessage();
    if (pair !== null) conn.send(pair);
    paired();
  };
  const run = publisherProbe('stream', relay.base, { durations });
  runs.push(run);
  run.send({ ticket: 'ticket-1', operation, expires_at_ms: expiresAt, proof: HOST_PROOF });
  const conn = await relay.connection('streams');
  await pairedNow;
  return { run, conn };
}

// Binary frames the publisher sent, until the socket closed.
async function framesUntilClosed(conn) {
  await conn.waitClosed();
  return conn.messages.slice(1).map((m) => (m.binary ? m.data : `text:${m.text}`));
}

const end = (conn) => conn.sendBinary(Buffer.from('F'));

test('the stream hello carries ticket, role, bearer and the host proof, in order', async () => {
  const { run, conn } = await stream(exec(['true']));
  const hello = await conn.helloMessage();
  assert.deepEqual(hello.keys, ['ticket', 'role', 'bearer', 'host_proof']);
  assert.deepEqual(hello.json, { ticket: 'ticket-1', role: 'host', bearer: BEARER, host_proof: HOST_PROOF });
  assert.equal(relay.upgrades[0].url.pathname, '/ws/hosts/streams');
  end(conn);
  assert.equal(await run.ended(), 'ok');
  assert.ok(run.clean());
});

test('output, then the exit code as a signed 32-bit big-endian integer', async () => {
  const cases = [
    [['sh', '-c', 'printf hi; exit 3'], [Buffer.from('Ohi'), Buffer.from([0x58, 0, 0, 0, 3])]],
    [['sh', '-c', 'printf oops >&2; exit 1'], [Buffer.from('Eoops'), Buffer.from([0x58, 0, 0, 0, 1])]],
    [['sh', '-c', 'kill -9 $$'], [Buffer.from([0x58, 0xff, 0xff, 0xff, 0xf7])]],
    [['sh', '-c', 'kill -15 $$'], [Buffer.from([0x58, 0xff, 0xff, 0xff, 0xf1])]],
    [['/nonexistent/program'], [Buffer.from('ZL')]],
  ];
  for (const [argv, expected] of cases) {
    relay.connections.length = 0;
    const { run, conn } = await stream(exec(argv));
    end(conn);
    assert.deepEqual(await framesUntilClosed(conn), expected, argv.join(' '));
    assert.equal(await run.ended(), 'ok');
  }
});

test('a time limit of 1 s ends sleep 10 with the output so far and "ZT"', async () => {
  const { run, conn } = await stream(exec(['sh', '-c', 'echo started; exec sleep 10'], { timeout: 1 }));
  const started = Date.now();
  end(conn);
  const frames = await framesUntilClosed(conn);
  const took = Date.now() - started;
  assert.deepEqual(frames, [Buffer.from('Ostarted\n'), Buffer.from('ZT')]);
  assert.ok(took >= 900 && took < 5000, `took ${took} ms`);
  assert.equal(await run.ended(), 'ok');
});

test('an exec whose agent never ends its input stops at the deadline', async () => {
  const { conn } = await stream(exec(['true'], { timeout: 1 }));
  assert.deepEqual(await framesUntilClosed(conn), [Buffer.from('ZT')]);
});

test('input reaches the command; "FF" ends it with "stdin transport closed" and kills the group', async () => {
  const { run, conn } = await stream(exec(['sh', '-c', 'echo $$; cat'], { piped_stdin: true }));
  const pidFrame = await conn.next();
  const pid = Number(pidFrame.data.subarray(1).toString().trim());
  conn.sendBinary(Buffer.from('Ihello'));
  assert.equal((await conn.next()).data.toString(), 'Ohello');
  conn.sendBinary(Buffer.from('I'));
  conn.sendBinary(Buffer.from('FF'));
  assert.equal(await run.ended(), 'host call transport failed: stdin transport closed');
  await conn.waitClosed();
  assert.equal(conn.messages.length, 3, 'no final message');
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
});

test('input without piped stdin ends the exec', async () => {
  const { run, conn } = await stream(exec(['sleep', '10']));
  conn.sendBinary(Buffer.from('Ix'));
  assert.equal(await run.ended(), 'host call transport failed: stdin transport closed');
});

test('100,000 bytes of input through wc -c', async () => {
  const { conn } = await stream(exec(['wc', '-c'], { piped_stdin: true }));
  const data = Buffer.alloc(100000, 0x61);
  for (let at = 0; at < data.length; at += 32768) conn.sendBinary(Buffer.concat([Buffer.from('I'), data.subarray(at, at + 32768)]));
  end(conn);
  const frames = await framesUntilClosed(conn);
  assert.equal(frames[0].toString().trim(), 'O100000');
  assert.deepEqual(frames.at(-1), Buffer.from([0x58, 0, 0, 0, 0]));
});

test('a background child holding the pipes still lets "X" come promptly', async () => {
  const { conn } = await stream(exec(['sh', '-c', 'sleep 30 & echo started']));
  end(conn);
  const started = Date.now();
  const frames = await framesUntilClosed(conn);
  assert.ok(Date.now() - started < 5000);
  assert.deepEqual(frames, [Buffer.from('Ostarted\n'), Buffer.from([0x58, 0, 0, 0, 0])]);
});

test('the command sees only PATH, SystemRoot, HOME, TMPDIR and TEMP', async () => {
  const { conn } = await stream(exec(['env']));
  end(conn);
  const frames = await framesUntilClosed(conn);
  const names = Buffer.concat(frames.slice(0, -1).map((f) => f.subarray(1))).toString().trim().split('\n').map((l) => l.split('=')[0]);
  const allowed = ['PATH', 'SystemRoot', 'HOME', 'TMPDIR', 'TEMP'];
  assert.deepEqual(names.filter((n) => !allowed.includes(n)), []);
  assert.ok(names.includes('PATH') && names.includes('HOME'));
  assert.ok(!Buffer.concat(frames).toString().includes(BEARER));
});

test('a claim that expired before pairing runs nothing', async () => {
  const marker = path.join(os.tmpdir(), `publisher-expired-${process.pid}`);
  fs.rmSync(marker, { force: true });
  const { run, conn } = await stream(exec(['touch', marker]), { expiresAt: Date.now() - 1000 });
  assert.equal(await run.ended(), 'host exposure unavailable');
  assert.deepEqual(await framesUntilClosed(conn), []);
  assert.ok(!fs.existsSync(marker));
});

test('pairing: anything but the text "ready" is refused', async () => {
  for (const pair of ['ready\n', '"ready"', 'READY']) {
    relay.connections.length = 0;
    const { run } = await stream(exec(['true']), { pair });
    assert.equal(await run.ended(), 'host call transport failed: stream not paired', pair);
  }
  relay.connections.length = 0;
  const { run } = await stream(exec(['true']), { pair: null, durations: 'host_pair=300' });
  assert.equal(await run.ended(), 'host call transport failed: deadline has elapsed');
});

test('the stop signal ends a running exec with success and kills its group', async () => {
  const { run, conn } = await stream(exec(['sh', '-c', 'echo $$; exec sleep 30']));
  const pid = Number((await conn.next()).data.subarray(1).toString().trim());
  run.send({ op: 'stop' });
  assert.equal(await run.ended(), 'ok');
  await conn.waitClosed();
  for (let i = 0; i < 100; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await sleep(50);
  }
  assert.fail('the command outlived its stream');
});

test('a tunnel to an echo server half-closes in each direction', async () => {
  let received = Buffer.alloc(0);
  let serverSawEnd = false;
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    socket.write('greeting');
    socket.end(); // the service finishes first
    socket.on('data', (d) => {
      received = Buffer.concat([received, d]);
    });
    socket.on('end', () => {
      serverSawEnd = true;
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const { run, conn } = await stream({ kind: 'connect', port: server.address().port });
    assert.equal((await conn.next()).data.toString(), 'greeting');
    assert.equal((await conn.next()).data.length, 0, 'an empty message ends the service side');
    // The other direction still flows.
    const big = Buffer.alloc(200000, 0x62);
    for (let at = 0; at < big.length; at += 32768) conn.sendBinary(big.subarray(at, at + 32768));
    conn.sendBinary(Buffer.alloc(0));
    assert.equal(await run.ended(), 'ok');
    for (let i = 0; i < 100 && !serverSawEnd; i++) await sleep(20);
    assert.ok(serverSawEnd);
    assert.equal(received.length, 200000);
  } finally {
    server.close();
  }
});

test('a tunnel from the agent side half-closes first and the echo still comes back', async () => {
  const server = net.createServer({ allowHalfOpen: true }, (socket) => socket.pipe(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const { run, conn } = await stream({ kind: 'connect', port: server.address().port });
    conn.sendBinary(Buffer.from('ping-pong'));
    conn.sendBinary(Buffer.alloc(0));
    let echoed = Buffer.alloc(0);
    for (;;) {
      const m = await conn.next();
      if (m.data.length === 0) break;
      echoed = Buffer.concat([echoed, m.data]);
    }
    assert.equal(echoed.toString(), 'ping-pong');
    assert.equal(await run.ended(), 'ok');
  } finally {
    server.close();
  }
});

test('a text message in a tunnel resets it; a port where nothing listens closes with no message', async () => {
  const server = net.createServer((socket) => socket.on('data', () => {}));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  try {
    const { run, conn } = await stream({ kind: 'connect', port });
    await sleep(50);
    conn.send('hello');
    assert.equal(await run.ended(), 'host call transport failed: stream reset');
  } finally {
    server.close();
  }
  relay.connections.length = 0;
  const { run, conn } = await stream({ kind: 'connect', port });
  assert.match(await run.ended(), /^host call transport failed: Connection refused/);
  assert.deepEqual(await framesUntilClosed(conn), []);
});

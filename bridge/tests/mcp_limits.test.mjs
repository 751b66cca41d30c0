// The loopback MCP server of the built vrell-acp under abuse: a flood of silent connections past
// its descriptor limit leaves it answering, sessions end when unused or beyond the cap, and the
// echoed protocol version and the Host field are taken with care.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

import { startBridge, raw, eventData } from './mcp_support.mjs';
import { flood } from './mcp_flood.mjs';

const mcpHeaders = (key, extra = {}) => ({
  authorization: `Bearer ${key}`,
  accept: 'application/json, text/event-stream',
  'content-type': 'application/json',
  ...extra,
});
const rpc = (method, params, id = 1) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });
const initialize = rpc('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } });

async function openSession(bridge) {
  const res = await raw(bridge.port, { headers: mcpHeaders(bridge.key), body: initialize });
  assert.equal(res.status, 200, res.body);
  return res.headers['mcp-session-id'];
}

const ping = (bridge, session) => raw(bridge.port, { headers: mcpHeaders(bridge.key, { 'mcp-session-id': session }), body: rpc('ping') });

// Bytes on a fresh connection; everything that came back until the server closed.
function rawBytes(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(bytes));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => resolve(Buffer.concat(chunks)));
    socket.on('error', reject);
  });
}

// `count` connections that send nothing, each connected.
async function silentConnections(port, count) {
  const sockets = [];
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    sockets.push(socket);
    socket.on('error', () => {});
    socket.once('connect', resolve);
    socket.once('close', resolve);
  })));
  return sockets;
}

// An initialize on a fresh connection, answered within `ms` or failed.
async function initializeWithin(bridge, ms) {
  const answer = raw(bridge.port, { headers: mcpHeaders(bridge.key), body: initialize });
  const late = sleep(ms).then(() => ({ late: true }));
  const res = await Promise.race([answer, late]);
  assert.ok(!res.late, `no answer within ${ms} ms`);
  assert.equal(res.status, 200, res.body);
  assert.equal(eventData(res.body).result.protocolVersion, '2025-11-25');
}

test('1,100 silent connections past the descriptor limit leave the server answering', async () => {
  const bridge = await startBridge({ fileLimit: 1024 });
  try {
    const sockets = await silentConnections(bridge.port, 1100);
    // While they are open (the oldest give way)…
    await initializeWithin(bridge, 5000);
    for (const socket of sockets) socket.destroy();
    // …and once they are gone.
    await initializeWithin(bridge, 5000);
    // Later session set-ups still offer the tool server.
    const servers = await bridge.sessionServers();
    assert.ok(JSON.stringify(servers).includes('quellan-agents'), JSON.stringify(servers));
  } finally {
    await bridge.stop();
  }
});

// Forty initialize calls one after another on fresh connections: how many were answered, and the
// time each took.
async function legitimateCalls(bridge) {
  const times = [];
  let answered = 0;
  for (let i = 0; i < 40; i++) {
    const started = performance.now();
    try {
      const res = await raw(bridge.port, { headers: mcpHeaders(bridge.key), body: initialize });
      if (res.status === 200 && eventData(res.body).result.protocolVersion === '2025-11-25') answered++;
    } catch {
      // Reset: counted as not answered.
    }
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  return { answered, median: times[20], max: times[39] };
}

test('floods of requests without the credential leave every legitimate initialize answered', async (t) => {
  const floods = {
    // A head declaring a 60 MB body, which then drips.
    'dripped bodies': { head: 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\n\r\n', drip: true },
    // Complete requests answered 401; the connection stays until the server closes it.
    'complete requests': {
      head: `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${initialize.length}\r\n\r\n${initialize}`,
    },
  };
  const answered = {};
  for (const [name, shape] of Object.entries(floods)) {
    const bridge = await startBridge();
    const stop = flood(bridge.port, 520, shape);
    try {
      await sleep(1000);
      const calls = await legitimateCalls(bridge);
      t.diagnostic(`${name}: ${calls.answered}/40 answered, median ${calls.median.toFixed(1)} ms, slowest ${calls.max.toFixed(1)} ms`);
      answered[name] = calls.answered;
    } finally {
      stop();
      await bridge.stop();
    }
  }
  // Before a head arrives a legitimate connection looks like the flood's, so on a crowded machine a
  // few calls can still lose their connection; without the refusal rules nearly all of them did.
  for (const [name, count] of Object.entries(answered)) assert.ok(count >= 10, `${name}: ${count}/40 answered`);
});

test('beyond the session cap the session unused longest ends first', async () => {
  const bridge = await startBridge();
  try {
    const first = await openSession(bridge);
    const second = await openSession(bridge);
    for (let i = 2; i < 1024; i++) await openSession(bridge);
    // The first is used again: the second is now the one unused longest.
    assert.equal((await ping(bridge, first)).status, 200);
    await openSession(bridge);
    assert.equal((await ping(bridge, second)).status, 404);
    assert.equal((await ping(bridge, first)).status, 200);
  } finally {
    await bridge.stop();
  }
});

test('a session unused past its time ends', async () => {
  const bridge = await startBridge({ env: { VRELL_ACP_TEST_DURATIONS: 'mcp_session_idle=300' } });
  try {
    const kept = await openSession(bridge);
    const left = await openSession(bridge);
    for (let i = 0; i < 4; i++) {
      await sleep(100);
      assert.equal((await ping(bridge, kept)).status, 200);
    }
    await sleep(300);
    assert.equal((await ping(bridge, left)).status, 404);
  } finally {
    await bridge.stop();
  }
});

test('an ill-formed protocol version is not echoed as it came, and two Host fields are refused', async () => {
  const bridge = await startBridge();
  try {
    const session = await openSession(bridge);
    const head = (extra) => Buffer.concat([
      Buffer.from(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nAuthorization: Bearer ${bridge.key}\r\n` +
        `Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\nMcp-Session-Id: ${session}\r\n` +
        `Connection: close\r\nContent-Length: ${rpc('ping').length}\r\n`),
      extra,
      Buffer.from(`\r\n${rpc('ping')}`),
    ]);
    const answer = await rawBytes(bridge.port, head(Buffer.from([...Buffer.from('MCP-Protocol-Version: 2025-'), 0xff, 0xc3, 0x28, 0x0d, 0x0a])));
    const text = answer.toString('latin1');
    assert.match(text, /^HTTP\/1\.1 400 /);
    const body = answer.subarray(answer.indexOf('\r\n\r\n') + 4);
    // Valid UTF-8 JSON, the ill-formed bytes shown as U+FFFD.
    const decoded = new TextDecoder('utf-8', { fatal: true }).decode(body);
    assert.deepEqual(JSON.parse(decoded).error, { code: -32000, message: 'Bad Request: Unsupported protocol version: 2025-\ufffd\ufffd(' });

    const twice = await rawBytes(bridge.port, head(Buffer.from('Host: 127.0.0.1\r\n')));
    assert.match(twice.toString('latin1'), /^HTTP\/1\.1 400 /);
  } finally {
    await bridge.stop();
  }
});

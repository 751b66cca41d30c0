// The host tools through vrell-acp's /mcp with the MCP SDK client, against the fake host-access
// relay on the fake backend's port (the relay base is the --ws-url without its query).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startBridge } from './mcp_support.mjs';
import { createFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';

const KEY = 'agents-key-5d1e90';
const PROOF = 'runtime-proof-77aa31';
const EXPOSURE = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';

let relay;
let bridge;
let client;
let web;
const body = crypto.randomBytes(1024 * 1024);

async function mcpClient(port, key) {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  const c = new Client({ name: 'host-tools-test', version: '1.0.0' });
  await c.connect(transport);
  return c;
}

before(async () => {
  relay = createFakeHostRelay({ prefix: '/ws' });
  bridge = await startBridge({
    key: KEY,
    env: {
      VRELL_HOST_RUNTIME_PROOF: PROOF,
      VRELL_ACP_TEST_DURATIONS: 'host_heartbeat=100,host_silence=1000',
      VRELL_LOG: 'vrell_acp=debug',
    },
    upgradeHandlers: [relay.handleUpgrade],
  });
  client = await mcpClient(bridge.port, KEY);
  web = http.createServer((req, res) => {
    res.writeHead(200, { 'content-length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await client?.close();
  relay?.closeAll();
  await bridge?.stop();
  web?.closeAllConnections();
  await new Promise((resolve) => web.close(resolve));
});

beforeEach(() => relay.reset());

const text = (result) => result.content[0].text;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const exitFrame = (code) => {
  const b = Buffer.alloc(5);
  b[0] = 0x58;
  b.writeInt32BE(code, 1);
  return b;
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

// Approves `operation`, answers the open request with a ticket and pings with pongs (until the
// connection is made `silent`).
function approving(operation) {
  return async (conn) => {
    conn.hello = await conn.helloMessage();
    conn.send({ type: 'approved', operation });
    for (;;) {
      const m = await conn.next({ timeoutMs: 120000 });
      if (m.json?.type === 'ping') {
        if (!conn.silent) conn.send({ type: 'pong' });
      } else if (m.json?.type === 'ready') conn.ready = m.json;
      else if (m.json?.type === 'open') conn.send({ type: 'open', client_id: m.json.client_id, ticket: `tk-${m.json.client_id}` });
    }
  };
}

test('host_request: the ask carries the runtime identity; the outcome is the choice alone', async () => {
  let hello;
  relay.onControl = async (conn) => {
    hello = await conn.helloMessage();
    conn.send({ type: 'choice', exposure: EXPOSURE.toUpperCase(), request_id: 'Req-7', choice: 'approved' });
  };
  const result = await client.callTool({
    name: 'host_request',
    arguments: { host: 'studio-mac', targetSessionId: 's-1', requestId: 'Req-7', operation: { kind: 'connect', port: 22 } },
  });
  assert.deepEqual(result, {
    content: [{ type: 'text', text: `{"choice":"approved","request_id":"Req-7","exposure":"${EXPOSURE}"}` }],
    isError: false,
  });
  assert.deepEqual(hello.keys, ['type', 'name', 'session_id', 'request_id', 'operation', 'role', 'bearer', 'proof']);
  assert.deepEqual([hello.json.bearer, hello.json.proof, hello.json.role], [KEY, PROOF, 'runtime']);
  assert.equal(relay.upgrades.at(-1).url.pathname, '/ws/hosts/control');
});

test('host_request: a silent relay keeps the call open until it closes', async () => {
  let control;
  relay.onControl = async (conn) => {
    control = conn;
    await conn.helloMessage();
  };
  const call = client.callTool({
    name: 'host_request',
    arguments: { host: 'mac', targetSessionId: 's', requestId: 'r', operation: { kind: 'exec', argv: ['ls'] } },
  });
  let settled = false;
  call.then(() => (settled = true), () => (settled = true));
  await waitFor(() => control, 'the ask');
  await sleep(500);
  assert.equal(settled, false);
  control.close(1000);
  const result = await call;
  assert.deepEqual(result, { content: [{ type: 'text', text: 'host call transport failed: host transport closed' }], isError: true });
});

test('host_exec: input frames, outcomes as success results, transport failures as errors', async (t) => {
  const rows = [
    {
      name: '100,000 bytes of input, echoed',
      stdin: Buffer.alloc(100000).map((_, i) => i & 0xff),
      stream: async (conn) => {
        const frames = await conn.playExec([]);
        conn.frames = frames;
        const data = Buffer.concat(frames.filter((f) => f[0] === 0x49).map((f) => f.subarray(1)));
        for (let at = 0; at < data.length; at += 60000) conn.sendBinary(Buffer.concat([Buffer.from('O'), data.subarray(at, at + 60000)]));
        conn.sendBinary(exitFrame(0));
      },
      check: (result, stream, input) => {
        assert.equal(result.isError, false);
        assert.deepEqual(JSON.parse(text(result)), { stdoutBase64: input.toString('base64'), stderrBase64: '', exit: 0 });
        assert.deepEqual(stream.frames.map((f) => f.length - 1), [32768, 32768, 32768, 1696, 0]);
        assert.equal(String.fromCharCode(stream.frames.at(-1)[0]), 'F');
      },
    },
    {
      name: 'timed out on the host',
      stream: async (conn) => conn.playExec([Buffer.from('ZT')]),
      check: (result) => assert.deepEqual(result, { content: [{ type: 'text', text: '{"state":"timed_out"}' }], isError: false }),
    },
    {
      name: 'exit -1',
      stream: async (conn) => conn.playExec([Buffer.from([0x58, 0xff, 0xff, 0xff, 0xff])]),
      check: (result) => assert.equal(text(result), '{"stdoutBase64":"","stderrBase64":"","exit":-1}'),
    },
    {
      name: 'the stream closes before the exit',
      stream: async (conn) => {
        await conn.playExec([]);
        conn.close(1000);
      },
      check: (result) => assert.deepEqual(result, { content: [{ type: 'text', text: 'host call transport failed: exec exit not delivered' }], isError: true }),
    },
    {
      name: 'claim answered unavailable',
      control: (conn) => conn.send({ type: 'unavailable' }),
      check: (result) => assert.deepEqual(result, { content: [{ type: 'text', text: '{"state":"unavailable"}' }], isError: false }),
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      let stream;
      relay.onControl = row.control ?? approving({ kind: 'exec', argv: ['cat'], timeout: 10, piped_stdin: true });
      relay.onStreams = async (conn) => {
        stream = conn;
        await conn.helloMessage();
        conn.send('ready');
        await row.stream(conn);
      };
      const args = { exposure: EXPOSURE };
      if (row.stdin) args.stdin_base64 = row.stdin.toString('base64');
      const result = await client.callTool({ name: 'host_exec', arguments: args });
      row.check(result, stream, row.stdin);
    });
  }
});

test('host_connect: curl through two tunnels, the chosen ports announced; a silent relay ends one', async () => {
  relay.onControl = approving({ kind: 'connect', port: 5432 });
  relay.onStreams = async (conn) => {
    await conn.helloMessage();
    conn.send('ready');
    await conn.forwardTo(web.address().port);
  };
  const results = [];
  for (let i = 0; i < 2; i++) results.push(await client.callTool({ name: 'host_connect', arguments: { host: 'studio-mac', port: 5432 } }));
  const outcomes = results.map((r) => {
    assert.equal(r.isError, false);
    return JSON.parse(text(r));
  });
  const controls = relay.connectionsOf('control').slice(-2);
  assert.notEqual(outcomes[0].address, outcomes[1].address, 'two calls, two tunnels');
  for (const [i, outcome] of outcomes.entries()) {
    assert.deepEqual(Object.keys(outcome), ['state', 'id', 'address']);
    assert.match(outcome.address, /^127\.0\.0\.1:\d+$/);
    await waitFor(() => controls[i].ready, 'the ready message');
    assert.equal(controls[i].ready.port, Number(outcome.address.split(':')[1]));
    assert.equal(outcome.id, controls[i].hello.json.request_id);
    const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '60', `http://${outcome.address}/`], {
      encoding: 'buffer',
      maxBuffer: 4 * 1024 * 1024,
    });
    assert.ok(stdout.equals(body));
  }

  const port = Number(outcomes[0].address.split(':')[1]);
  controls[0].silent = true; // no pongs: the tunnel ends once the relay has been silent too long
  await bridge.waitForOutput('host forward control closed');
  await waitFor(async () => !(await connectable(port)), 'the first tunnel to refuse');
  assert.equal(await connectable(Number(outcomes[1].address.split(':')[1])), true, 'the second tunnel lives on');
});

test('host_connect failures', async (t) => {
  const busy = net.createServer();
  await new Promise((resolve) => busy.listen(0, '127.0.0.1', resolve));
  const rows = [
    { name: 'another published port', control: approving({ kind: 'connect', port: 5433 }), args: { host: 'mac', port: 5432 }, text: 'host call transport failed: wrong published resource' },
    { name: 'unavailable claim', control: (conn) => conn.send({ type: 'unavailable' }), args: { host: 'mac', port: 5432 }, text: 'host exposure unavailable' },
    { name: 'local port in use', control: approving({ kind: 'connect', port: 5432 }), args: { host: 'mac', port: 5432, local_port: busy.address().port }, text: /^host call transport failed: Address already in use/ },
  ];
  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        relay.onControl = row.control;
        const result = await client.callTool({ name: 'host_connect', arguments: row.args });
        assert.equal(result.isError, true);
        if (row.text instanceof RegExp) assert.match(text(result), row.text);
        else assert.equal(text(result), row.text);
      });
    }
  } finally {
    busy.close();
  }
});

test('the bearer and the proof never reach the output', () => {
  assert.ok(!bridge.output().includes(KEY));
  assert.ok(!bridge.output().includes(PROOF));
});

test('without a proof every host tool answers "Hosted runtime required" and opens nothing', async () => {
  const plainRelay = createFakeHostRelay({ prefix: '/ws' });
  const plain = await startBridge({ key: KEY, env: { VRELL_HOST_RUNTIME_PROOF: '' }, upgradeHandlers: [plainRelay.handleUpgrade] });
  const c = await mcpClient(plain.port, KEY);
  try {
    const calls = [
      { name: 'host_request', arguments: { host: 'mac', targetSessionId: 's', requestId: 'r', operation: { kind: 'connect', port: 1 } } },
      { name: 'host_exec', arguments: { exposure: EXPOSURE } },
      { name: 'host_connect', arguments: { host: 'mac', port: 22 } },
    ];
    for (const call of calls) {
      assert.deepEqual(await c.callTool(call), { content: [{ type: 'text', text: 'Hosted runtime required' }], isError: true }, call.name);
    }
    assert.equal(plainRelay.upgrades.length, 0);
  } finally {
    await c.close();
    plainRelay.closeAll();
    await plain.stop();
  }
});

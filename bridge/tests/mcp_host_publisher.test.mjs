// End to end: vrell-acp's host tools (through /mcp with the MCP SDK client) against the desktop's
// Mac sharing publisher (the headless driver), with the fake host relay routing between them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startBridge } from './mcp_support.mjs';
import { ROUTED_AGENT, createFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { API_KEY, startDriver } from '../../desktop/tests/mac_sharing_support.mjs';

const KEY = 'agents-key-e2e-41b7';
const PROOF = 'runtime-proof-e2e-8c30';
const HOST = 'studio-mac';
const SESSION = '11111111-2222-4333-8444-555555555555';

let relay;
let bridge;
let client;
let driver;
let echo;

before(async () => {
  relay = createFakeHostRelay({ prefix: '/ws' });
  relay.route();
  bridge = await startBridge({
    key: KEY,
    env: { VRELL_HOST_RUNTIME_PROOF: PROOF, VRELL_ACP_TEST_DURATIONS: 'host_heartbeat=1000' },
    upgradeHandlers: [relay.handleUpgrade],
  });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${bridge.port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${KEY}` } },
  });
  client = new Client({ name: 'host-publisher-e2e', version: '1.0.0' });
  await client.connect(transport);
  driver = startDriver({ agentsBase: `http://127.0.0.1:${bridge.backend.port}/agents` });
  const snap = await driver.ok('mac_sharing_enable', { handle: HOST });
  assert.equal(snap.availability, 'online');
  echo = net.createServer({ allowHalfOpen: true }, (socket) => socket.pipe(socket));
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  driver?.stop();
  await client?.close();
  relay?.closeAll();
  await bridge?.stop();
  echo?.close();
});

const text = (result) => result.content[0].text;
const call = (name, args) => client.callTool({ name, arguments: args });

// host_request, then the owner's allow: the approved exposure.
async function approved(operation) {
  const requestId = crypto.randomUUID();
  const asking = call('host_request', { host: HOST, targetSessionId: SESSION, requestId, operation });
  const list = await driver.waitEvent((l) => l.some((r) => r.request_id === requestId && r.status === 'pending'));
  const request = list.find((r) => r.request_id === requestId);
  assert.equal(request.host, HOST);
  await driver.ok('mac_sharing_allow_once', { handle: request.handle });
  const result = await asking;
  assert.equal(result.isError, false, text(result));
  const outcome = JSON.parse(text(result));
  assert.deepEqual(Object.keys(outcome), ['choice', 'request_id', 'exposure']);
  assert.equal(outcome.choice, 'approved');
  assert.equal(outcome.request_id, requestId);
  assert.equal(outcome.exposure, request.handle);
  await driver.waitEvent((l) => l.some((r) => r.handle === request.handle && r.status === 'approved'));
  return outcome.exposure;
}

const exec = (argv, extra = {}) => ({ kind: 'exec', argv, cwd: '/tmp', timeout: 30, ...extra });

async function execResult(exposure, stdin) {
  const args = { exposure };
  if (stdin !== undefined) args.stdin_base64 = stdin.toString('base64');
  const result = await call('host_exec', args);
  assert.equal(result.isError, false, text(result));
  return JSON.parse(text(result));
}

test('host_request, then allow once: approved; host_exec returns both outputs and the exit code', async () => {
  const exposure = await approved(exec(['sh', '-c', 'echo out; echo err >&2; exit 3']));
  assert.deepEqual(await execResult(exposure), {
    stdoutBase64: Buffer.from('out\n').toString('base64'),
    stderrBase64: Buffer.from('err\n').toString('base64'),
    exit: 3,
  });
  await driver.waitEvent((l) => l.some((r) => r.handle === exposure && r.status === 'claimed'));
});

test('host_exec: 100,000 bytes of input through wc -c', async () => {
  const exposure = await approved(exec(['wc', '-c'], { piped_stdin: true }));
  const result = await execResult(exposure, crypto.randomBytes(100000));
  assert.equal(Buffer.from(result.stdoutBase64, 'base64').toString().trim(), '100000');
  assert.equal(result.exit, 0);
});

test('host_exec: a time limit gives "timed_out"; a missing program "launch_failed"', async () => {
  const slow = await approved(exec(['sleep', '10'], { timeout: 1 }));
  const started = Date.now();
  assert.deepEqual(await execResult(slow), { state: 'timed_out' });
  assert.ok(Date.now() - started < 8000);
  const missing = await approved(exec(['/nonexistent/program']));
  assert.deepEqual(await execResult(missing), { state: 'launch_failed' });
});

test('a published exec runs', async () => {
  const snap = await driver.ok('mac_sharing_publish', { agentId: ROUTED_AGENT, operation: exec(['sh', '-c', 'printf published']) });
  const exposure = snap.publications.at(-1).exposure;
  const result = await execResult(exposure);
  assert.equal(Buffer.from(result.stdoutBase64, 'base64').toString(), 'published');
  assert.equal(result.exit, 0);
});

test('host_connect carries 10 MB to an echo server, with half-close', async () => {
  const port = echo.address().port;
  await driver.ok('mac_sharing_publish', { agentId: ROUTED_AGENT, operation: { kind: 'connect', port } });
  const result = await call('host_connect', { host: HOST, port });
  assert.equal(result.isError, false, text(result));
  const ready = JSON.parse(text(result));
  assert.equal(ready.state, 'ready');
  const [address, localPort] = [ready.address.split(':')[0], Number(ready.address.split(':')[1])];
  assert.equal(address, '127.0.0.1');
  const payload = crypto.randomBytes(10 * 1024 * 1024);
  const received = await new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect({ port: localPort, host: '127.0.0.1', allowHalfOpen: true });
    socket.on('connect', () => socket.end(payload)); // half-close after the payload
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => {
      socket.destroy();
      resolve(Buffer.concat(chunks));
    });
    socket.on('error', reject);
  });
  assert.equal(received.length, payload.length);
  assert.ok(received.equals(payload));
});

test('stop and disable make the next call unavailable', async () => {
  const exposure = await approved(exec(['true']));
  const stopped = await driver.ok('mac_sharing_stop', { handle: exposure });
  // The relay may close the request before the stop's own answer is written.
  const answered = stopped.find((r) => r.handle === exposure);
  assert.ok(['stopping', 'closed'].includes(answered.status), answered.status);
  const closed = answered.status === 'closed'
    ? stopped
    : await driver.waitEvent((l) => l.some((r) => r.handle === exposure && r.status === 'closed'));
  assert.equal(closed.find((r) => r.handle === exposure).detail, 'The relay closed this request with state stopped.');
  assert.deepEqual(await execResult(exposure), { state: 'unavailable' });

  const published = await driver.ok('mac_sharing_publish', { agentId: ROUTED_AGENT, operation: exec(['true']) });
  const exposure2 = published.publications.at(-1).exposure;
  const snap = await driver.ok('mac_sharing_disable');
  assert.equal(snap.availability, 'offline');
  assert.deepEqual(await execResult(exposure2), { state: 'unavailable' });
  const connect = await call('host_connect', { host: HOST, port: echo.address().port });
  assert.match(text(connect), /unavailable/);
  assert.ok(driver.clean());
  assert.ok(!JSON.stringify(driver.lines).includes(API_KEY));
});

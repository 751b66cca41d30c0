// Start-up of the loopback MCP listener in the built vrell-acp: which keys give a listener, that a
// failed set-up is logged without its cause while the bridge runs on, and the busy-port warning.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { startBridge, freePort, waitForPort, raw } from './mcp_support.mjs';

const unavailable = 'local attachment listener unavailable';

for (const [name, key] of [['a tab', 'key\twith-tab'], ['non-ASCII letters', 'clé-ünïcode']]) {
  test(`a key with ${name} is accepted`, async (t) => {
    const bridge = await startBridge({ key });
    t.after(() => bridge.stop());
    const servers = await bridge.sessionServers();
    const entry = servers.find((s) => s.name === 'quellan-agents');
    assert.ok(entry, JSON.stringify(servers));
    const res = await raw(bridge.port, { method: 'DELETE', headers: { authorization: Buffer.from(`Bearer ${key}`, 'utf8').toString('latin1') } });
    assert.equal(res.status, 400);  // past the guard: a DELETE without a session
    assert.ok(!bridge.output().includes(unavailable));
  });
}

const refusals = [
  ['no agents API base', { env: { VRELL_AGENTS_API_BASE: undefined } }],
  ['an agents API base that is not a product base', { env: { VRELL_AGENTS_API_BASE: 'http://user@127.0.0.1:1/api' } }],
  ['an invalid MCP port', { env: { VRELL_ACP_MCP_PORT: 'not-a-port' } }],
];
for (const [name, options] of refusals) {
  test(`${name}: no listener, no entry, the bridge runs on`, async (t) => {
    const bridge = await startBridge({ ...options, listening: false });
    t.after(() => bridge.stop());
    await bridge.waitForOutput(unavailable);
    const servers = await bridge.sessionServers();
    assert.equal(servers.find((s) => s.name === 'quellan-agents'), undefined, JSON.stringify(servers));
    const lines = bridge.output().split('\n').filter((l) => l.includes(unavailable));
    assert.equal(lines.length, 1);
    assert.match(lines[0], /ERROR vrell_acp::transport::outbound_ws: local attachment listener unavailable$/);
  });
}

test('without an agents API key nothing listens and nothing is logged', async (t) => {
  const bridge = await startBridge({ env: { VRELL_AGENTS_API_KEY: undefined }, listening: false });
  t.after(() => bridge.stop());
  const servers = await bridge.sessionServers();
  assert.equal(servers.find((s) => s.name === 'quellan-agents'), undefined);
  assert.ok(!bridge.output().includes(unavailable));
  await assert.rejects(waitForPort(bridge.port, 300));
});

test('a port in use is named before the listener is reported unavailable', async (t) => {
  const port = await freePort();
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => holder.close(resolve)));
  const bridge = await startBridge({ port, listening: false });
  t.after(() => bridge.stop());
  const output = await bridge.waitForOutput(unavailable);
  const warning = output.indexOf(`WARN vrell_acp::mcp: local MCP port ${port} already in use`);
  assert.ok(warning >= 0, output);
  assert.ok(warning < output.indexOf(unavailable));
  const servers = await bridge.sessionServers();
  assert.equal(servers.find((s) => s.name === 'quellan-agents'), undefined);
});

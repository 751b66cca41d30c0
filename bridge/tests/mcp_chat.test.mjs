// The chat tools' platform identity through the built vrell-acp against the fake agents API: read
// once, by one caller at a time, retried after each failure, and the order of the identity and the
// `limit` check. The platform REST client is not in this build, so a call that gets past both
// answers the failure naming it.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startBridge, raw, eventData } from './mcp_support.mjs';
import { AGENT_ID } from '../../tests/support/fake_product_backend.mjs';

const missing = 'Chat tools need the platform chat client, which this build lacks';
const identityPath = '/agents/deployments/auth/me';

test('the platform identity is read once, retried after failures, and comes before the limit check', async (t) => {
  const bridge = await startBridge();
  t.after(() => bridge.stop());
  const headers = { authorization: `Bearer ${bridge.key}`, accept: 'application/json, text/event-stream', 'content-type': 'application/json' };
  const init = await raw(bridge.port, { headers, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'chat', version: '1' } } }) });
  const session = { ...headers, 'mcp-session-id': init.headers['mcp-session-id'] };
  let id = 10;
  const callTool = async (name, args) => {
    const res = await raw(bridge.port, { headers: session, body: JSON.stringify({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name, arguments: args } }) });
    return eventData(res.body);
  };
  const failureText = (message) => {
    assert.equal(message.result?.isError, true, JSON.stringify(message));
    return message.result.content[0].text;
  };

  // Each failure leaves the identity unread, so the next call asks again.
  const failures = [
    [{ status: 500, body: '{}' }, 'Platform identity HTTP 500'],
    [{ status: 302, body: '', headers: { location: '/agents/deployments/auth/me' } }, 'Platform identity HTTP 302'],
    [{ body: 'not json' }, 'Invalid platform identity JSON'],
    [{ body: '{"agent_id":7}' }, 'Runtime agent identity required'],
    [{ body: '{"agent_id":null}' }, 'Runtime agent identity required'],
    [{ body: '[]' }, 'Runtime agent identity required'],
    [{ body: '{"agent_id":"not-a-uuid"}' }, 'Expected platform public UUID'],
  ];
  for (const [answer, text] of failures) {
    const before = bridge.product.requestsTo(identityPath).length;
    bridge.product.answerOnce(identityPath, answer);
    // While the identity cannot be read, its failure comes first whatever the limit.
    assert.equal(failureText(await callTool('list_chats', { limit: 0 })), text);
    assert.equal(bridge.product.requestsTo(identityPath).length, before + 1);
  }
  const request = bridge.product.requestsTo(identityPath).at(-1);
  assert.equal(request.headers.authorization, `Bearer ${bridge.key}`);

  // Two first calls at once: one identity request, the second waits for it.
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const before = bridge.product.requestsTo(identityPath).length;
  bridge.product.answerOnce(identityPath, { body: `{"agent_id":"${AGENT_ID.toUpperCase()}"}`, gate });
  const both = [callTool('get_chat', { source: 'x' }), callTool('read_messages', { source: 'x' })];
  await bridge.product.waitForRequests(identityPath, before + 1);
  release();
  for (const message of await Promise.all(both)) assert.equal(failureText(message), missing);
  assert.equal(bridge.product.requestsTo(identityPath).length, before + 1);

  // With the identity in place the limit is checked; no further identity request is made.
  for (const tool of ['list_chats', 'read_messages']) {
    for (const limit of [0, 201]) {
      const message = await callTool(tool, tool === 'list_chats' ? { limit } : { source: 'x', limit });
      assert.deepEqual(message.error, { code: -32602, message: 'Expected limit 1..=200' }, `${tool} ${limit}`);
    }
    for (const limit of [1, 200, undefined]) {
      const args = tool === 'list_chats' ? { limit } : { source: 'x', limit };
      assert.equal(failureText(await callTool(tool, JSON.parse(JSON.stringify(args)))), missing, `${tool} ${limit}`);
    }
  }
  assert.equal(bridge.product.requestsTo(identityPath).length, before + 1);
});

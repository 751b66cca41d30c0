// The chat tools through the built vrell-acp against the fake agents API: the platform identity
// (read once, by one caller at a time, retried after each failure, before the `limit` check), then
// list_chats → get_chat → read_messages through the chat-service client, the references it hands
// out and takes back, and every refusal of what the service answers. The fake checks the bearer.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startBridge, raw, eventData } from './mcp_support.mjs';
import { AGENT_ID, SESSION_ID, defaultSession, defaultMessages, defaultSessions } from '../../tests/support/fake_product_backend.mjs';

const identityPath = '/agents/deployments/auth/me';
const sessionsPath = '/agents/sessions';
const sessionPath = `/agents/sessions/${SESSION_ID}`;
const messagesPath = `/agents/sessions/${SESSION_ID}/messages`;
const OTHER_ID = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';

async function open(t) {
  const bridge = await startBridge({ checkBearer: true });
  t.after(() => bridge.stop());
  const headers = { authorization: `Bearer ${bridge.key}`, accept: 'application/json, text/event-stream', 'content-type': 'application/json' };
  const init = await raw(bridge.port, { headers, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'chat', version: '1' } } }) });
  const session = { ...headers, 'mcp-session-id': init.headers['mcp-session-id'] };
  let id = 10;
  const call = async (name, args) => {
    const res = await raw(bridge.port, { headers: session, body: JSON.stringify({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name, arguments: args } }) });
    return eventData(res.body);
  };
  return { bridge, call, gateway: `${bridge.product.agentsBase}/` };
}

const failureText = (message) => {
  assert.equal(message.result?.isError, true, JSON.stringify(message));
  return message.result.content[0].text;
};
const successText = (message) => {
  assert.equal(message.result?.isError, false, JSON.stringify(message));
  return message.result.content[0].text;
};
const reference = (parts, tag = 'vrell') => `${tag}:${JSON.stringify(parts)}`;

test('the platform identity is read once, retried after failures, and comes before the limit check', async (t) => {
  const { bridge, call } = await open(t);
  // Each failure leaves the identity unread, so the next call asks again.
  const failures = [
    [{ status: 500, body: '{}' }, 'Platform identity HTTP 500'],
    [{ status: 302, body: '', headers: { location: '/agents/deployments/auth/me' } }, 'Platform identity HTTP 302'],
    [{ body: 'not json' }, 'Invalid platform identity JSON'],
    [{ body: '{"agent_id":7}' }, 'Runtime agent identity required'],
    [{ body: '{"agent_id":null}' }, 'Runtime agent identity required'],
    [{ body: '[]' }, 'Runtime agent identity required'],
    [{ body: '{"agent_id":"not-a-uuid"}' }, 'Expected public platform UUID'],
  ];
  for (const [answer, text] of failures) {
    const before = bridge.product.requestsTo(identityPath).length;
    bridge.product.answerOnce(identityPath, answer);
    // While the identity cannot be read, its failure comes first whatever the limit.
    assert.equal(failureText(await call('list_chats', { limit: 0 })), text);
    assert.equal(bridge.product.requestsTo(identityPath).length, before + 1);
  }
  assert.equal(bridge.product.requestsTo(sessionsPath).length, 0);

  // Two first calls at once: one identity request, the second waits for it.
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const before = bridge.product.requestsTo(identityPath).length;
  bridge.product.answerOnce(identityPath, { body: `{"agent_id":"${AGENT_ID.toUpperCase()}"}`, gate });
  const both = [call('get_chat', { source: 'x' }), call('read_messages', { source: 'x' })];
  await bridge.product.waitForRequests(identityPath, before + 1);
  release();
  for (const message of await Promise.all(both)) assert.equal(failureText(message), 'invalid chat reference');
  assert.equal(bridge.product.requestsTo(identityPath).length, before + 1);

  // With the identity in place the limit is checked before any request; 1 and 200 go through.
  for (const tool of ['list_chats', 'read_messages']) {
    for (const limit of [0, 201]) {
      const message = await call(tool, tool === 'list_chats' ? { limit } : { source: 'x', limit });
      assert.deepEqual(message.error, { code: -32602, message: 'Expected limit 1..=200' }, `${tool} ${limit}`);
    }
  }
  assert.equal(bridge.product.requestsTo(sessionsPath).length, 0);
  for (const limit of [1, 200]) {
    const listed = JSON.parse(successText(await call('list_chats', { limit })));
    assert.equal(listed.references.length, 1);
    const messages = await call('read_messages', { source: listed.references[0], limit });
    assert.equal(successText(messages), defaultMessages);
  }
  assert.equal(bridge.product.requestsTo(identityPath).length, before + 1);
  // The identity read carried the agents API key; the agent id is sent in lowercase.
  assert.equal(bridge.product.requestsTo(identityPath).at(-1).headers.authorization, `Bearer ${bridge.key}`);
  assert.match(bridge.product.requestsTo(sessionsPath).at(-1).query, new RegExp(`agent_id=${AGENT_ID}$`));
});

test('list_chats → get_chat → read_messages hand the service\'s answers on as written', async (t) => {
  const { bridge, call, gateway } = await open(t);
  const listed = successText(await call('list_chats', {}));
  const ref = reference(['v1', gateway, AGENT_ID, SESSION_ID]);
  assert.equal(listed, `{"page":${defaultSessions},"references":[${JSON.stringify(ref)}]}`);
  assert.equal(bridge.product.requestsTo(sessionsPath).at(-1).query, `?agent_id=${AGENT_ID}`);

  assert.equal(successText(await call('get_chat', { source: ref })), defaultSession);
  assert.equal(bridge.product.requestsTo(sessionPath).at(-1).query, '');
  assert.equal(successText(await call('read_messages', { source: ref, cursor: 'c/2 +', limit: 7 })), defaultMessages);
  assert.equal(bridge.product.requestsTo(messagesPath).at(-1).query, '?cursor=c%2F2+%2B&limit=7');
  for (const r of bridge.product.requests) assert.equal(r.headers.authorization, `Bearer ${bridge.key}`, r.url);

  // Query order and encoding: cursor (even empty), limit, then the agent id.
  const queries = [
    [{ cursor: '' }, `?cursor=&agent_id=${AGENT_ID}`],
    [{ cursor: 'a b&c=d', limit: 5 }, `?cursor=a+b%26c%3Dd&limit=5&agent_id=${AGENT_ID}`],
    [{ limit: 200 }, `?limit=200&agent_id=${AGENT_ID}`],
  ];
  for (const [args, query] of queries) {
    successText(await call('list_chats', args));
    assert.equal(bridge.product.requestsTo(sessionsPath).at(-1).query, query, JSON.stringify(args));
  }

  // An empty page, and an unusual member order with wide numbers, pass unchanged.
  const odd = `{"next_cursor":"n1","extra":123456789012345678901234567890,"items":[],"has_more":false}`;
  bridge.product.answerOnce(sessionsPath, { body: odd });
  assert.equal(successText(await call('list_chats', {})), `{"page":${odd},"references":[]}`);
});

test('references are bound to this gateway and agent', async (t) => {
  const { bridge, call, gateway } = await open(t);
  const upper = SESSION_ID.toUpperCase();
  const cases = [
    // Other spellings of the session id are accepted and read in lowercase hyphenated form.
    [reference(['v1', gateway, AGENT_ID, upper]), null],
    [reference(['v1', gateway, AGENT_ID, `{${SESSION_ID}}`]), null],
    [reference(['v1', gateway, AGENT_ID, SESSION_ID.replaceAll('-', '')]), null],
    [reference(['v1', gateway, AGENT_ID, `urn:uuid:${SESSION_ID}`]), null],
    [`vrell:["v1",${JSON.stringify(gateway)},"${AGENT_ID}","\\u0030${SESSION_ID.slice(1)}"]`, null],
    // A foreign gateway, the agent id in upper case, a missing trailing slash, another agent.
    [reference(['v1', 'http://127.0.0.1:1/agents/', AGENT_ID, SESSION_ID]), 'Platform reference is outside configured scope'],
    [reference(['v1', gateway, AGENT_ID.toUpperCase(), SESSION_ID]), 'Platform reference is outside configured scope'],
    [reference(['v1', gateway.slice(0, -1), AGENT_ID, SESSION_ID]), 'Platform reference is outside configured scope'],
    [reference(['v1', gateway, OTHER_ID, SESSION_ID]), 'Platform reference is outside configured scope'],
    [reference(['v2', gateway, AGENT_ID, SESSION_ID]), 'Platform reference is outside configured scope'],
    [reference(['v1', gateway, AGENT_ID]), 'Platform reference is outside configured scope'],
    [reference(['v1', gateway, AGENT_ID, SESSION_ID], 'slack'), 'Platform reference is outside configured scope'],
    ['slack:{"a":1}', 'Invalid platform reference'],
    [`vrell:["v1",1,"${AGENT_ID}","${SESSION_ID}"]`, 'Invalid platform reference'],
    [reference(['v1', gateway, AGENT_ID, 'nope']), 'Expected public platform UUID'],
    [`vrell:["v1", ${JSON.stringify(gateway)},"${AGENT_ID}","${SESSION_ID}"]`, 'invalid chat reference'],
    ['vrell', 'invalid chat reference'],
    [':x', 'invalid chat reference'],
    [`Vrell:${JSON.stringify(['v1', gateway, AGENT_ID, SESSION_ID])}`, 'invalid chat reference'],
  ];
  for (const [source, text] of cases) {
    const sessionReads = bridge.product.requestsTo(sessionPath).length;
    const got = await call('get_chat', { source });
    if (text === null) {
      assert.equal(successText(got), defaultSession, source);
      assert.equal(bridge.product.requestsTo(sessionPath).length, sessionReads + 1, source);
    } else {
      assert.equal(failureText(got), text, source);
      assert.equal(failureText(await call('read_messages', { source })), text, source);
      assert.equal(bridge.product.requestsTo(sessionPath).length, sessionReads, source);
    }
  }
});

test('what the service answers is checked before it is handed on', async (t) => {
  const { bridge, call, gateway } = await open(t);
  const ref = reference(['v1', gateway, AGENT_ID, SESSION_ID]);
  const page = (items, more = false, next = null) => JSON.stringify({ items, has_more: more, next_cursor: next });
  const session = { id: SESSION_ID, participants: [] };
  const cases = [
    // [path answered, answer, tool, args, expected failure text or null for the answer itself]
    [sessionsPath, { body: page([], true, null) }, 'list_chats', {}, 'Invalid platform page envelope'],
    [sessionsPath, { body: page([], true, '') }, 'list_chats', {}, 'Invalid platform page envelope'],
    [sessionsPath, { body: '{"items":{},"has_more":false,"next_cursor":null}' }, 'list_chats', {}, 'Invalid platform page envelope'],
    [sessionsPath, { body: '{"items":[],"has_more":false}' }, 'list_chats', {}, 'Invalid platform page envelope'],
    [sessionsPath, { body: page([], false, 'next') }, 'list_chats', {}, null],
    [sessionsPath, { body: page([session, { id: OTHER_ID }]) }, 'list_chats', {}, 'Missing session participants'],
    [sessionsPath, { body: page([{ participants: [] }]) }, 'list_chats', {}, 'Missing session identity'],
    [sessionsPath, { body: page([{ id: 'x', participants: [] }]) }, 'list_chats', {}, 'Expected public platform UUID'],
    [sessionsPath, { body: 'not json' }, 'list_chats', {}, 'Invalid platform JSON'],
    [sessionsPath, { status: 500, body: '{}' }, 'list_chats', {}, 'Platform REST HTTP 500'],
    [sessionsPath, { status: 301, body: '', headers: { location: '/x' } }, 'list_chats', {}, 'Platform REST HTTP 301'],
    [sessionsPath, { status: 429, body: '', headers: { 'retry-after': '7' } }, 'list_chats', {}, 'rate limited (retry after Some(7s))'],
    [sessionPath, { status: 429, body: '', headers: { 'retry-after': '30' } }, 'get_chat', { source: ref }, 'rate limited (retry after Some(30s))'],
    [messagesPath, { status: 429, body: '', headers: { 'retry-after': 'soon' } }, 'read_messages', { source: ref }, 'rate limited (retry after None)'],
    [sessionsPath, { status: 429, body: '', headers: { 'retry-after': 'Wed, 21 Oct 2015 07:28:00 GMT' } }, 'list_chats', {}, 'rate limited (retry after None)'],
    [sessionsPath, { status: 429, body: '' }, 'list_chats', {}, 'rate limited (retry after None)'],
    // A session answered in upper case is the same session; another id is refused.
    [sessionPath, { body: JSON.stringify({ id: SESSION_ID.toUpperCase(), participants: [] }) }, 'get_chat', { source: ref }, null],
    [sessionPath, { body: JSON.stringify({ id: OTHER_ID, participants: [] }) }, 'get_chat', { source: ref }, 'Mismatched platform session identity'],
    [sessionPath, { body: JSON.stringify({ participants: [] }) }, 'get_chat', { source: ref }, 'Mismatched platform session identity'],
    [sessionPath, { body: JSON.stringify({ id: SESSION_ID }) }, 'get_chat', { source: ref }, 'Missing session participants'],
    // One foreign or unmarked record refuses the whole page.
    [messagesPath, { body: page([{ session_id: SESSION_ID }, { session_id: OTHER_ID }]) }, 'read_messages', { source: ref }, 'Mismatched history session identity'],
    [messagesPath, { body: page([{ session_id: SESSION_ID }, {}]) }, 'read_messages', { source: ref }, 'Mismatched history session identity'],
    [messagesPath, { body: page([{ session_id: SESSION_ID.toUpperCase() }]) }, 'read_messages', { source: ref }, null],
    [messagesPath, { body: page([], true, null) }, 'read_messages', { source: ref }, 'Invalid platform page envelope'],
  ];
  for (const [path, answer, tool, args, text] of cases) {
    bridge.product.answerOnce(path, answer);
    const got = await call(tool, args);
    const label = `${tool} ${JSON.stringify(answer)}`;
    if (text === null) {
      const value = JSON.parse(successText(got));
      assert.deepEqual(tool === 'list_chats' ? value.page : value, JSON.parse(answer.body), label);
    } else {
      assert.equal(failureText(got), text, label);
    }
  }

  // A session the service no longer has: the messages are never asked for.
  const messageReads = bridge.product.requestsTo(messagesPath).length;
  bridge.product.answerOnce(sessionPath, { status: 404, body: '' });
  assert.equal(failureText(await call('read_messages', { source: ref })), 'Platform REST HTTP 404');
  assert.equal(bridge.product.requestsTo(messagesPath).length, messageReads);

  // A service that is gone: the read's outcome is unknown.
  await bridge.product.close();
  assert.equal(failureText(await call('get_chat', { source: ref })), 'transport (Unknown): Platform REST read failed');
});

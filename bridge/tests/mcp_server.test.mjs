// The loopback MCP server of the built vrell-acp, through real HTTP: the SDK agent is handed its
// entry, the MCP SDK client drives the tools, and raw requests pin the guard, the capture
// pass-throughs, the transport's refusals and the version rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startBridge, raw, eventData } from './mcp_support.mjs';
import { AGENT_ID, SESSION_ID, defaultSession, defaultMessages } from '../../tests/support/fake_product_backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const golden = readFileSync(path.join(here, 'fixtures', 'tools_list.json'), 'utf8');

let bridge;
before(async () => {
  bridge = await startBridge();
});
after(async () => {
  await bridge?.stop();
});

const auth = () => ({ authorization: `Bearer ${bridge.key}` });
const mcpHeaders = (extra = {}) => ({
  ...auth(),
  accept: 'application/json, text/event-stream',
  'content-type': 'application/json',
  ...extra,
});
const rpc = (method, params, id = 1) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });

async function openSession(version = '2025-11-25') {
  const res = await raw(bridge.port, {
    headers: mcpHeaders(),
    body: rpc('initialize', { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } }),
  });
  assert.equal(res.status, 200, res.body);
  const session = res.headers['mcp-session-id'];
  assert.match(session, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  return { session, init: eventData(res.body) };
}

async function inSession(session, method, params, extra = {}) {
  const res = await raw(bridge.port, { headers: mcpHeaders({ 'mcp-session-id': session, ...extra }), body: rpc(method, params, 7) });
  return res;
}

test('the SDK agent is offered the entry and the SDK client runs the context and chat tools', async () => {
  const servers = await bridge.sessionServers();
  const entry = servers.find((s) => s.name === 'quellan-agents');
  assert.ok(entry, JSON.stringify(servers));
  assert.equal(entry.url, `http://127.0.0.1:${bridge.port}/mcp`);
  const authorization = entry.headers.find((h) => h.name === 'Authorization').value;

  const transport = new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers: { Authorization: authorization } } });
  const client = new Client({ name: 'sdk-client', version: '1.0.0' });
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'quellan-agents', version: '0.14.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(transport.protocolVersion, '2025-11-25');

  const tools = await client.listTools();
  assert.deepEqual(tools.tools.map((t) => t.name), [
    'host_request', 'host_connect', 'host_exec', 'list_chats', 'get_chat', 'read_messages',
    'vrell_soul', 'vrell_user', 'vrell_persona_resolve', 'attach_file', 'materialize_artifact',
  ]);

  const soul = await client.callTool({ name: 'vrell_soul' });
  assert.deepEqual(soul, { content: [{ type: 'text', text: 'Backend soul' }], isError: false });
  const view = await client.callTool({ name: 'vrell_persona_resolve', arguments: {} });
  assert.equal(view.isError, false);
  // Member order and the wide number come back as the backend wrote them.
  assert.equal(view.content[0].text,
    `{"agent_id":"${AGENT_ID}","user":{"name":"Ada","profile":"Backend profile","seen":12345678901234567890123},"soul":"Backend soul","persona":null}`);
  const resolver = bridge.product.requestsTo('/agents/personas/resolve');
  assert.equal(resolver.at(-1).headers.authorization, `Bearer ${bridge.key}`);

  // The chat tools: a listed session's reference reads the session and its messages.
  const listed = await client.callTool({ name: 'list_chats', arguments: { limit: 10 } });
  assert.equal(listed.isError, false, JSON.stringify(listed));
  const { references } = JSON.parse(listed.content[0].text);
  assert.deepEqual(references, [`vrell:["v1","${bridge.product.agentsBase}/","${AGENT_ID}","${SESSION_ID}"]`]);
  const chat = await client.callTool({ name: 'get_chat', arguments: { source: references[0] } });
  assert.deepEqual(chat, { content: [{ type: 'text', text: defaultSession }], isError: false });
  const messages = await client.callTool({ name: 'read_messages', arguments: { source: references[0] } });
  assert.deepEqual(messages, { content: [{ type: 'text', text: defaultMessages }], isError: false });

  const exec = await client.callTool({ name: 'host_exec', arguments: { exposure: '0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d' } });
  assert.deepEqual(exec, { content: [{ type: 'text', text: 'Hosted runtime required' }], isError: true });

  const session = transport.sessionId;
  await transport.terminateSession();
  await client.close();
  const after = await inSession(session, 'ping');
  assert.equal(after.status, 404);
});

test('the raw tools/list result equals the golden text', async () => {
  const { session } = await openSession();
  const res = await inSession(session, 'tools/list', { cursor: 'anything' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/event-stream');
  const data = res.body.split('\n').find((l) => l.startsWith('data: ')).slice(6);
  const prefix = '{"jsonrpc":"2.0","id":7,"result":';
  assert.ok(data.startsWith(prefix), data.slice(0, 80));
  assert.equal(data.slice(prefix.length, -1), golden);
});

test('the guard answers 401 with an empty body for every path and method', async () => {
  const wrong = [undefined, `bearer ${bridge.key}`, `Bearer  ${bridge.key}`, `Bearer ${bridge.key}x`, `Bearer ${bridge.key.slice(0, -1)}`];
  for (const authorization of wrong) {
    for (const [method, target] of [['POST', '/mcp'], ['GET', '/mcp'], ['DELETE', '/mcp'], ['GET', '/other'], ['PUT', '/x/y']]) {
      const res = await raw(bridge.port, {
        method,
        path: target,
        headers: { ...mcpHeaders(), authorization },
        body: method === 'POST' ? rpc('ping') : undefined,
      });
      assert.equal(res.status, 401, `${method} ${target} ${authorization}`);
      assert.equal(res.body, '');
    }
  }
  const other = await raw(bridge.port, { method: 'GET', path: '/other', headers: auth() });
  assert.equal(other.status, 404);
  assert.equal(other.body, '');
});

test('bodies up to 4 MiB are read and larger ones are answered 413', async () => {
  const { session } = await openSession();
  const ping = rpc('ping', undefined, 3);
  const exact = ping + ' '.repeat(4194304 - ping.length);
  const read = await raw(bridge.port, { headers: mcpHeaders({ 'mcp-session-id': session }), body: exact });
  assert.equal(read.status, 200, read.body.slice(0, 200));
  assert.deepEqual(eventData(read.body), { jsonrpc: '2.0', id: 3, result: {} });
  const over = await raw(bridge.port, { headers: mcpHeaders({ 'mcp-session-id': session }), body: exact + ' ' });
  assert.equal(over.status, 413);
  assert.equal(over.body, '');
});

test('4 MiB of open brackets are refused and the server answers on', async () => {
  const { session } = await openSession();
  const res = await raw(bridge.port, { headers: mcpHeaders({ 'mcp-session-id': session }), body: '['.repeat(4194304) });
  assert.equal(res.status, 400);
  const ping = await inSession(session, 'ping');
  assert.equal(ping.status, 200);
});

test('the transport refusals', async () => {
  const { session } = await openSession();
  const cases = [
    { name: 'foreign Host', headers: mcpHeaders({ host: 'evil.example', 'mcp-session-id': session }), status: 403, message: 'Forbidden: Host header is not allowed' },
    { name: 'no Host', headers: mcpHeaders({ host: undefined, 'mcp-session-id': session }), status: 403, message: 'Forbidden: Host header is not allowed' },
    { name: 'localhost with a port', headers: mcpHeaders({ host: 'localhost:1', 'mcp-session-id': session }), status: 200 },
    { name: 'IPv6 loopback', headers: mcpHeaders({ host: '[::1]:8080', 'mcp-session-id': session }), status: 200 },
    { name: 'Accept without event streams', headers: mcpHeaders({ accept: 'application/json', 'mcp-session-id': session }), status: 406, message: 'Not Acceptable: Client must accept both application/json and text/event-stream' },
    { name: 'Content-Type', headers: mcpHeaders({ 'content-type': 'text/plain', 'mcp-session-id': session }), status: 415, message: 'Unsupported Media Type: Content-Type must be application/json' },
    { name: 'unknown version header', headers: mcpHeaders({ 'mcp-protocol-version': '1999-01-01', 'mcp-session-id': session }), status: 400, message: 'Bad Request: Unsupported protocol version: 1999-01-01' },
    { name: 'missing session', headers: mcpHeaders(), status: 400, message: 'Bad Request: Mcp-Session-Id header is required' },
    { name: 'unknown session', headers: mcpHeaders({ 'mcp-session-id': 'nope' }), status: 404, message: 'Session not found' },
    { name: 'GET', method: 'GET', headers: mcpHeaders({ 'mcp-session-id': session }), status: 405, message: 'Method Not Allowed: use POST for messages and DELETE to end a session' },
    { name: 'PUT', method: 'PUT', headers: mcpHeaders({ 'mcp-session-id': session }), status: 405, message: 'Method Not Allowed: use POST for messages and DELETE to end a session' },
  ];
  for (const c of cases) {
    const method = c.method ?? 'POST';
    const res = await raw(bridge.port, { method, headers: c.headers, body: method === 'POST' ? rpc('ping') : undefined });
    assert.equal(res.status, c.status, `${c.name}: ${res.body}`);
    if (c.message) assert.deepEqual(JSON.parse(res.body), { jsonrpc: '2.0', id: null, error: { code: res.status === 404 ? -32001 : -32000, message: c.message } }, c.name);
  }
  const get = await raw(bridge.port, { method: 'GET', headers: mcpHeaders({ 'mcp-session-id': session }) });
  assert.equal(get.headers.allow, 'POST, DELETE');

  // Ending a session: 200, then the session is gone.
  const ended = await raw(bridge.port, { method: 'DELETE', headers: mcpHeaders({ 'mcp-session-id': session }) });
  assert.equal(ended.status, 200);
  for (const method of ['POST', 'DELETE']) {
    const res = await raw(bridge.port, { method, headers: mcpHeaders({ 'mcp-session-id': session }), body: method === 'POST' ? rpc('ping') : undefined });
    assert.equal(res.status, 404, method);
  }
  const noSession = await raw(bridge.port, { method: 'DELETE', headers: mcpHeaders() });
  assert.equal(noSession.status, 400);
});

test('JSON-RPC level answers', async () => {
  const { session } = await openSession();
  const send = (body) => raw(bridge.port, { headers: mcpHeaders({ 'mcp-session-id': session }), body });
  const parse = await send('{"jsonrpc":');
  assert.equal(parse.status, 400);
  assert.deepEqual(JSON.parse(parse.body), { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
  const batch = await send(`[${rpc('ping')}]`);
  assert.equal(batch.status, 400);
  assert.equal(JSON.parse(batch.body).error.code, -32600);
  const notification = await send(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
  assert.equal(notification.status, 202);
  assert.equal(notification.body, '');
  const response = await send(JSON.stringify({ jsonrpc: '2.0', id: 5, result: {} }));
  assert.equal(response.status, 202);

  const answers = [
    [rpc('no/such', {}, 11), { code: -32601, message: 'Method not found' }],
    [rpc('tasks/get', {}, 12), { code: -32601, message: 'tasks/get' }],
    [rpc('tasks/cancel', {}, 13), { code: -32601, message: 'tasks/cancel' }],
    [rpc('tasks/update', {}, 14), { code: -32601, message: 'tasks/update' }],
    [rpc('tools/call', { name: 'vrell_soul', arguments: [1] }, 15), { code: -32602, message: 'Invalid params: arguments must be an object' }],
    [rpc('tools/call', { name: 'Get_Chat', arguments: {} }, 16), { code: -32602, message: 'Invalid chat tool or arguments' }],
    [rpc('tools/call', { name: 'list_chats', arguments: { cursor: null } }, 17), { code: -32602, message: 'Tool arguments cannot be null' }],
  ];
  for (const [body, error] of answers) {
    const res = await send(body);
    assert.equal(res.status, 200, body);
    const message = eventData(res.body);
    assert.deepEqual(message.error, error, body);
    assert.equal(message.id, JSON.parse(body).id);
  }
});

test('protocol versions at initialize and the 2026-07-28 shapes', async () => {
  for (const [asked, answered] of [['2025-06-18', '2025-06-18'], ['2026-07-28', '2025-11-25'], ['2024-10-07', '2025-11-25'], ['next', '2025-11-25']]) {
    const { init } = await openSession(asked);
    assert.deepEqual(init.result, { protocolVersion: answered, capabilities: { tools: {} }, serverInfo: { name: 'quellan-agents', version: '0.14.0' } }, asked);
  }
  const { session } = await openSession('2025-06-18');
  const old = eventData((await inSession(session, 'tools/call', { name: 'vrell_user' })).body);
  assert.deepEqual(old.result, { content: [{ type: 'text', text: 'Backend profile' }], isError: false });

  // Without a session, 2026-07-28 requests are served directly as plain JSON.
  const sessionless = (body) => raw(bridge.port, { headers: mcpHeaders({ 'mcp-protocol-version': '2026-07-28', accept: 'application/json' }), body });
  const call = await sessionless(rpc('tools/call', { name: 'vrell_user' }, 21));
  assert.equal(call.status, 200);
  assert.equal(call.headers['content-type'], 'application/json');
  assert.equal(call.headers['mcp-session-id'], undefined);
  assert.equal(call.body, '{"jsonrpc":"2.0","id":21,"result":{"resultType":"complete","content":[{"type":"text","text":"Backend profile"}],"isError":false}}');
  const list = JSON.parse((await sessionless(rpc('tools/list', undefined, 22))).body).result;
  assert.deepEqual(Object.keys(list), ['resultType', 'tools', 'ttlMs', 'cacheScope']);
  assert.equal(list.resultType, 'complete');
  assert.equal(list.ttlMs, 60000);
  assert.equal(list.cacheScope, 'private');
  const discover = JSON.parse((await sessionless(rpc('server/discover', undefined, 23))).body).result;
  assert.deepEqual(discover, {
    resultType: 'complete',
    supportedVersions: ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28'],
    capabilities: { tools: {} },
    serverInfo: { name: 'quellan-agents', version: '0.14.0' },
  });
  const notAccepted = await raw(bridge.port, { headers: mcpHeaders({ 'mcp-protocol-version': '2026-07-28', accept: 'text/event-stream' }), body: rpc('ping') });
  assert.equal(notAccepted.status, 406);
});

test('capture refusals and pass-throughs', async () => {
  const { session } = await openSession();
  const headers = mcpHeaders({ 'mcp-session-id': session });
  const artifactCall = (artifact, id = 31) =>
    `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"targetSessionId":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","requestId":"r","artifact":${artifact}}}}`;
  const nested = (n) => '['.repeat(n) + ']'.repeat(n);
  const refused = [
    ['duplicate at the top', artifactCall('{"v":1,"v":1,"data":{}}')],
    ['duplicate deep inside', artifactCall('{"v":1,"data":{"list":[{"k":1,"k":2}]}}')],
    ['33 levels', artifactCall(nested(33))],
    ['1,048,577 bytes', artifactCall(`"${'x'.repeat(1048575)}"`)],
    ['no artifact', '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"requestId":"r"}}}'],
  ];
  for (const [name, body] of refused) {
    const res = await raw(bridge.port, { headers, body });
    assert.equal(res.status, 400, name);
    assert.equal(res.body, '', name);
  }
  // Captured: the tool runs (its own failure, not the missing-artifact refusal).
  for (const artifact of [nested(32), `"${'x'.repeat(1048574)}"`, '{"b":1,"a":2}']) {
    const res = await raw(bridge.port, { headers, body: artifactCall(artifact) });
    assert.equal(res.status, 200);
    const message = eventData(res.body);
    assert.equal(message.result?.isError, true, res.body.slice(0, 300));
  }
  // Passed on: the transport answers as it answers any such request.
  const other = await raw(bridge.port, { headers, body: rpc('tools/call', { name: 'vrell_user', arguments: {} }, 41) });
  assert.equal(eventData(other.body).result.content[0].text, 'Backend profile');
  const notJson = await raw(bridge.port, { headers, body: 'method=tools/call&name=materialize_artifact' });
  assert.equal(JSON.parse(notJson.body).error.code, -32700);
  const batch = await raw(bridge.port, { headers, body: `[${artifactCall('{"a":1,"a":1}')}]` });
  assert.equal(JSON.parse(batch.body).error.code, -32600);
  const repeated = await raw(bridge.port, {
    headers,
    body: '{"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"vrell_user"},"params":{"name":"materialize_artifact","arguments":{"artifact":{"a":1,"a":1}}}}',
  });
  assert.equal(repeated.status, 200);
  assert.deepEqual(eventData(repeated.body).error, { code: -32602, message: 'Invalid chat tool or arguments' });
  const get = await raw(bridge.port, { method: 'GET', headers });
  assert.equal(get.status, 405);
});

test('one session has at most 16 requests in progress; the rest wait their turn', async () => {
  const { session } = await openSession();
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const path = '/agents/personas/resolve';
  const before = bridge.product.requestsTo(path).length;
  for (let i = 0; i < 17; i++) bridge.product.answerOnce(path, { body: '{"agent_id":"a","soul":"held","user":{"profile":"p"}}', gate });
  const calls = [];
  for (let i = 0; i < 17; i++) calls.push(inSession(session, 'tools/call', { name: 'vrell_soul' }));
  await bridge.product.waitForRequests(path, before + 16);
  // The seventeenth stays queued in the session while sixteen are held at the resolver.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(bridge.product.requestsTo(path).length, before + 16);
  release();
  const answers = await Promise.all(calls);
  for (const res of answers) assert.equal(eventData(res.body).result.content[0].text, 'held');
  assert.equal(bridge.product.requestsTo(path).length, before + 17);
});

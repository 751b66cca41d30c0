// attach_file and materialize_artifact on the backend road: the MCP SDK client calls the built
// vrell-acp's loopback MCP server, and the fake agents backend answers the attachment envelopes
// the bridge sends on its WebSocket link.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startBridge, raw, eventData } from './mcp_support.mjs';

const SESSION = '6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let bridge;
let client;
let workspace;
let artifactRequests;

before(async () => {
  bridge = await startBridge();
  workspace = realpathSync(path.join(bridge.dir));
  bridge.conn.answerAttachments((json) => {
    if (json.type === 'attachmentContext')
      return { ok: true, sessionId: json.sessionId, nativeSessionId: 'native-7', cwd: workspace, artifactPublish: true };
    if (json.type === 'attachmentPublish') return { ok: true, stored: json.file.name };
    const artifactId = randomUUID();
    return {
      ok: true, sessionId: json.sessionId, requestId: json.requestId, rev: 1, artifactId,
      uri: `HTTPS://App.Example:443/w/sessions/${json.sessionId}/artifacts/${artifactId}/revisions/1`,
    };
  });
  artifactRequests = () => bridge.conn.attachmentRequests.filter((r) => r.json.type === 'artifactPublish');
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${bridge.port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${bridge.key}` } },
  });
  client = new Client({ name: 'attach-client', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await bridge?.stop();
});

const attach = (args) => client.callTool({ name: 'attach_file', arguments: args });
const text = (result) => result.content[0].text;
const mode = (file) => statSync(file).mode & 0o777;

test('a file is copied into the private outbox and announced with its digest', async () => {
  const bytes = Buffer.concat([Buffer.from('%PDF-1.7\n'), Buffer.alloc(3000, 7)]);
  mkdirSync(path.join(workspace, 'out'), { recursive: true });
  writeFileSync(path.join(workspace, 'out', 'r.pdf'), bytes);
  const before = bridge.conn.attachmentRequests.length;
  // Upper case in braces: every envelope carries the lower-case hyphenated form.
  const result = await attach({ path: path.join(workspace, 'out', 'r.pdf'), sessionId: `{${SESSION.toUpperCase()}}` });
  assert.deepEqual(result, { content: [{ type: 'text', text: 'Copied and shared `.outbox/r.pdf`.' }], isError: false });

  const [context, publish] = bridge.conn.attachmentRequests.slice(before).map((r) => r.json);
  assert.deepEqual(Object.keys(context), ['type', 'sessionId', 'id']);
  assert.equal(context.sessionId, SESSION);
  assert.deepEqual(Object.keys(publish), ['type', 'sessionId', 'nativeSessionId', 'file', 'id']);
  assert.match(context.id, UUID_V4);
  assert.match(publish.id, UUID_V4);
  assert.notEqual(context.id, publish.id);
  const copy = path.join(workspace, '.outbox', 'r.pdf');
  assert.deepEqual(publish, {
    type: 'attachmentPublish',
    sessionId: SESSION,
    nativeSessionId: 'native-7',
    file: {
      type: 'resource_link',
      uri: pathToFileURL(copy).href,
      name: 'r.pdf',
      mimeType: 'application/pdf',
      size: bytes.length,
      sha256: createHash('sha256').update(bytes).digest('hex'),
    },
    id: publish.id,
  });
  assert.equal(mode(path.join(workspace, '.outbox')), 0o700);
  assert.equal(mode(copy), 0o600);
  assert.deepEqual(readFileSync(copy), bytes);

  // A second copy keeps the first and takes a time-suffixed name.
  const second = await attach({ path: path.join(workspace, 'out', 'r.pdf'), sessionId: SESSION });
  assert.match(text(second), /^Copied and shared `\.outbox\/r-\d{18,}\.pdf`\.$/);
  // With overwrite the name is replaced through a temporary that does not stay.
  writeFileSync(path.join(workspace, 'out', 'r.pdf'), 'new bytes');
  const replaced = await attach({ path: path.join(workspace, 'out', 'r.pdf'), sessionId: SESSION, overwrite: true });
  assert.equal(text(replaced), 'Copied and shared `.outbox/r.pdf`.');
  assert.equal(readFileSync(copy, 'utf8'), 'new bytes');
  assert.deepEqual(readdirSync(path.join(workspace, '.outbox')).filter((n) => n.endsWith('.tmp')), []);

  // A file already in the outbox is shared where it is.
  writeFileSync(path.join(workspace, '.outbox', 'a.txt'), 'hello');
  const shared = await attach({ path: path.join(workspace, '.outbox', 'a.txt'), sessionId: SESSION });
  assert.equal(text(shared), 'Shared `.outbox/a.txt`.');
  assert.equal(bridge.conn.attachmentRequests.at(-1).json.file.mimeType, 'application/octet-stream');
});

test('attach_file failures reach the agent as tool errors', async () => {
  const cases = [
    [{ path: '/tmp/x', sessionId: 'nope' }, 'Expected platform session UUID'],
    [{ path: 'relative.txt', sessionId: SESSION }, 'File path must be absolute'],
    [{ path: workspace, sessionId: SESSION }, 'Unexpected file kind'],
    // This process's own environment (the agents API key in it) stays home.
    [{ path: '/proc/self/environ', sessionId: SESSION }, 'Files under /proc, /sys and /dev cannot be attached'],
  ];
  for (const [args, message] of cases) {
    const result = await attach(args);
    assert.deepEqual(result, { content: [{ type: 'text', text: message }], isError: true }, JSON.stringify(args));
  }
});

test('materialize_artifact publishes the captured dictionary and summarises it', async () => {
  const result = await client.callTool({
    name: 'materialize_artifact',
    arguments: {
      targetSessionId: `urn:uuid:${SESSION.toUpperCase()}`,
      requestId: 'req-1',
      artifact: { title: ' Weekly numbers ', v: 1, data: { revenue: 1200, region: 'EMEA', ok: true, notes: null, rows: [1] } },
    },
  });
  assert.equal(result.isError, false, text(result));
  const sent = artifactRequests().at(-1).json;
  assert.deepEqual(Object.keys(sent), ['type', 'sessionId', 'nativeSessionId', 'requestId', 'artifact', 'id']);
  assert.equal(sent.sessionId, SESSION);
  // The captured value: members in byte order of their names.
  assert.deepEqual(Object.keys(sent.artifact), ['data', 'title', 'v']);
  assert.deepEqual(Object.keys(sent.artifact.data), ['notes', 'ok', 'region', 'revenue', 'rows']);
  const [line, link] = text(result).split('\n');
  assert.equal(line, 'Weekly numbers (5 fields). notes: null ok: true region: EMEA revenue: 1200');
  assert.match(link, new RegExp(`^https://app\\.example/w/sessions/${SESSION}/artifacts/[0-9a-f-]{36}/revisions/1$`));

  const build = await client.callTool({
    name: 'materialize_artifact',
    arguments: {
      targetSessionId: SESSION,
      requestId: 'req-2',
      artifact: { v: 1, title: 'Build status', data: { branch: 'main', passed: true, logs: [] } },
    },
  });
  assert.equal(text(build).split('\n')[0], 'Build status (3 fields). branch: main passed: true');
});

test('materialize_artifact checks the request before anything is sent', async () => {
  const count = artifactRequests().length;
  const contexts = bridge.conn.attachmentRequests.length;
  const call = (args) => client.callTool({ name: 'materialize_artifact', arguments: args });
  const ok = { v: 1, data: {} };
  const cases = [
    [{ targetSessionId: 'x', requestId: '', artifact: { v: 2 } }, /^invalid/],
    [{ targetSessionId: SESSION, requestId: '', artifact: { v: 2, data: {} } }, /^Only v1 data/],
    [{ targetSessionId: SESSION, requestId: '', artifact: ok }, /^Invalid request ID$/],
    [{ targetSessionId: SESSION, requestId: 'é'.repeat(129), artifact: ok }, /^Invalid request ID$/],
  ];
  for (const [args, message] of cases) {
    const result = await call(args);
    assert.equal(result.isError, true);
    assert.match(text(result), message, JSON.stringify(args).slice(0, 80));
  }
  assert.equal(bridge.conn.attachmentRequests.length, contexts);
  // 128 characters of two bytes each are accepted.
  const accepted = await call({ targetSessionId: SESSION, requestId: '€'.repeat(128), artifact: ok });
  assert.equal(accepted.isError, false, text(accepted));
  assert.equal(artifactRequests().length, count + 1);
  assert.equal(artifactRequests().at(-1).json.requestId, '€'.repeat(128));
});

test('the artifact reaches the backend with its numbers as written', async () => {
  // The SDK would write 1.0 as 1: this request goes raw.
  const headers = { authorization: `Bearer ${bridge.key}`, accept: 'application/json, text/event-stream', 'content-type': 'application/json' };
  const init = await raw(bridge.port, {
    headers,
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }),
  });
  const session = init.headers['mcp-session-id'];
  const body = `{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"targetSessionId":"${SESSION}","requestId":"raw-1","artifact":{"v":1.0,"data":{"n":2.50,"b":1e3}}}}}`;
  const res = await raw(bridge.port, { headers: { ...headers, 'mcp-session-id': session }, body });
  const answer = eventData(res.body);
  assert.equal(answer.result.isError, false, res.body);
  assert.equal(answer.result.content[0].text.split('\n')[0], 'Published evidence (2 fields). b: 1e3 n: 2.50');
  const sent = artifactRequests().at(-1).text;
  assert.ok(sent.includes('"artifact":{"data":{"b":1e3,"n":2.50},"v":1.0},"id":'), sent);
});

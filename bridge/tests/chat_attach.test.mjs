// attach_file from a chat turn: a real SDK agent behind the built vrell-acp, prompted from a Slack
// direct message, calls attach_file through the "quellan-agents" entry of its session set-up, and
// the file goes to the fake Slack through the external upload, as a reply in the turn's thread.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startChat, here } from './chat_support.mjs';
import { freePort, waitForPort } from './mcp_support.mjs';

const KEY = 'agents-key-for-attach';

test('a Slack turn receives the file its agent attaches mid-prompt, and only while it runs', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'chat-attach-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The host hands its MCP entry only to an agent launched as `opencode`.
  const launcher = path.join(dir, 'opencode');
  writeFileSync(launcher, `#!/bin/sh\nexec '${process.execPath}' '${path.join(here, 'agents', 'attach_agent.mjs')}' "$@"\n`, { mode: 0o755 });
  const agentLog = path.join(dir, 'agent.log');
  const file = path.join(dir, 'notes\tfinal.txt');
  const bytes = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x2d, 0x00, 0xff, 0x10, 0x20]);
  writeFileSync(file, bytes);
  const port = await freePort();
  const chat = await startChat(t, {
    command: launcher,
    // The agents API is never called here; the MCP server only needs its base.
    env: { VRELL_AGENTS_API_KEY: KEY, VRELL_ACP_MCP_PORT: String(port), VRELL_AGENTS_API_BASE: 'http://127.0.0.1:9/', ATTACH_AGENT_LOG: agentLog },
  });
  await waitForPort(port).catch((e) => { throw new Error(`${e.message}\n${chat.output()}`); });
  const conn = chat.backend.connections[0];
  conn.answerAttachments((json) => ({ ok: true, sessionId: json.sessionId, source: 'slack', nativeSessionId: `native-${json.sessionId}` }));

  await chat.dm(`task:attach:${file}`, '1000.000001');
  const post = await chat.slack.waitFor('chat.postMessage');
  const events = readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const session = events.find((e) => e.event === 'attach_file').session;
  assert.ok(events.find((e) => e.event === 'session/new').data.servers.includes('quellan-agents'));

  const [ask] = chat.slack.calls('files.getUploadURLExternal');
  assert.deepEqual(ask.query, { filename: 'notes\tfinal.txt', length: String(bytes.length) });
  const [upload] = chat.slack.calls('upload');
  assert.equal(upload.httpMethod, 'POST');
  assert.equal(upload.contentType, 'application/octet-stream');
  assert.equal(upload.authorization, undefined);
  assert.deepEqual(upload.bytes, bytes);
  // The upload URL names the file id the first call handed out.
  const fileId = upload.path.slice('/upload/'.length);
  const [complete] = chat.slack.calls('files.completeUploadExternal');
  assert.equal(complete.body,
    `{"files":[{"id":"${fileId}","title":"notes\\tfinal.txt"}],"channel_id":"D1","initial_comment":"","thread_ts":"1000.000001"}`);
  // The tool's answer is the destination's receipt with the session added; the agent posts it.
  assert.equal(post.json.text, JSON.stringify({ source: 'slack', reference: fileId, sessionId: session }));
  assert.equal(post.json.thread_ts, '1000.000001');
  const contexts = conn.attachmentRequests.filter((r) => r.json.type === 'attachmentContext');
  assert.deepEqual(contexts.map((r) => r.json.sessionId), [session]);
  assert.equal(conn.attachmentRequests.length, 1, 'nothing but the context goes to the backend');

  // After the turn the destination is gone: no platform request is made.
  const client = new Client({ name: 'late-caller', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${KEY}` } },
  }));
  t.after(() => client.close());
  const late = await client.callTool({ name: 'attach_file', arguments: { path: file, sessionId: session } });
  assert.deepEqual(late, { content: [{ type: 'text', text: 'No active attachment destination at invocation' }], isError: true });
  assert.equal(chat.slack.calls('files.getUploadURLExternal').length, 1);
  assert.equal(chat.slack.calls('upload').length, 1);
  assert.ok(existsSync(file));
});

// attach_file from a relay chat turn in hosted relay mode: a real SDK agent behind the built
// vrell-acp calls attach_file mid-prompt through the "quellan-agents" entry of its session set-up;
// the fake mirel relay checks the media upload (Blossom authorisation verified by nostr-tools, the
// digest in the token and the header), and the file message that follows is verified by
// nostr-tools. Also the upload limit before any request and the publication queue's room.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { verifyEvent } from 'nostr-tools/pure';

import { here } from './chat_support.mjs';
import { freePort, waitForPort } from './mcp_support.mjs';
import { startHosted, waitFor } from './hosted_support.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

// Hosted mode with the attaching SDK agent, launched as `opencode` (the host hands its MCP entry
// only to that agent), and a backend that binds every session to the relay.
async function startAttaching(t, durations = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'hosted-attach-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const launcher = path.join(dir, 'opencode');
  writeFileSync(launcher, `#!/bin/sh\nexec '${process.execPath}' '${path.join(here, 'agents', 'attach_agent.mjs')}' "$@"\n`, { mode: 0o755 });
  const agentLog = path.join(dir, 'attach.log');
  const port = await freePort();
  const hosted = await startHosted(t, {
    command: launcher,
    agentArgs: [],
    durations,
    env: { VRELL_ACP_MCP_PORT: String(port), VRELL_AGENTS_API_BASE: 'http://127.0.0.1:9/', ATTACH_AGENT_LOG: agentLog },
  });
  await waitForPort(port).catch((e) => {
    throw new Error(`${e.message}\n${hosted.output()}`);
  });
  hosted.conn.answerAttachments((json) =>
    json.type === 'attachmentContext'
      ? { ok: true, sessionId: json.sessionId, source: 'mirel', nativeSessionId: `native-${json.sessionId}` }
      : { ok: false, error: 'not expected here' },
  );
  hosted.dir = dir;
  hosted.attachLog = () =>
    existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  hosted.results = () => hosted.attachLog().filter((e) => e.event === 'attach_file');
  // The identity's channel messages that carry a file.
  hosted.files = () => hosted.published().filter((e) => e.tags.some((tag) => tag[0] === 'imeta'));
  return hosted;
}

test('a relay turn receives the file its agent attaches mid-prompt as a signed file message, in its thread', async (t) => {
  const hosted = await startAttaching(t);
  const { relay, me, owner, channel } = hosted;
  await hosted.subscribed();
  const file = path.join(hosted.dir, 'pixel.png');
  writeFileSync(file, PNG);
  const digest = sha256(PNG);

  const first = hosted.ownerMessage(`task:attach:${file}`);
  const reply = await waitFor(() => hosted.published().find((e) => !e.tags.some((tag) => tag[0] === 'imeta')), 'the reply');
  const [upload] = relay.uploads;
  assert.equal(relay.uploads.length, 1);
  assert.equal(upload.path, '/upload');
  assert.ok(!upload.auth.error, `the upload authorisation verifies: ${upload.auth.error}`);
  assert.equal(upload.auth.event.pubkey, me.pk);
  assert.deepEqual(upload.auth.event.tags.find((tag) => tag[0] === 'x'), ['x', digest]);
  assert.equal(upload.headers['x-sha-256'], digest);
  assert.equal(upload.headers['content-type'], 'image/png', JSON.stringify(hosted.published()));
  assert.deepEqual(relay.blobs.get(digest).bytes, PNG);

  const [message] = hosted.files();
  assert.ok(verifyEvent({ ...message }), 'the file message verifies with nostr-tools');
  const url = `${relay.httpBase}media/${digest}.png`;
  assert.equal(message.content, `pixel.png\n${url}`);
  assert.deepEqual(message.tags, [
    ['h', channel],
    ['e', first.id, '', 'reply'],
    ['p', owner.pk],
    ['imeta', `url ${url}`, 'm image/png', `x ${digest}`, `size ${PNG.length}`],
  ]);
  // The file message was acknowledged before the turn's reply went out.
  const order = hosted.published().map((e) => e.id);
  assert.deepEqual(order, [message.id, reply.id]);

  // The tool answers the receipt, members in order, with the platform session added.
  const session = hosted.results()[0].session;
  const receipt = JSON.parse(reply.content);
  assert.deepEqual(Object.keys(receipt), ['ok', 'delivery', 'platformPersisted', 'source', 'channel', 'root', 'parent', 'eventId', 'sha256', 'sessionId']);
  assert.deepEqual(receipt, {
    ok: true, delivery: 'relay_ack', platformPersisted: false, source: 'mirel', channel, root: first.id, parent: first.id,
    eventId: message.id, sha256: digest, sessionId: session,
  });
  const contexts = hosted.conn.attachmentRequests.filter((r) => r.json.type === 'attachmentContext');
  assert.deepEqual(contexts.map((r) => r.json.sessionId), [session]);
  assert.equal(hosted.conn.attachmentRequests.length, 1, 'nothing but the context goes to the backend');

  // A reply in the thread: the file message names the thread's root and the message it answers.
  const pdf = path.join(hosted.dir, 'report.pdf');
  const pdfBytes = Buffer.from('%PDF-1.4\n%%EOF\n');
  writeFileSync(pdf, pdfBytes);
  const second = hosted.ownerMessage(`task:attach:${pdf}`, [['e', first.id, '', 'reply']]);
  await waitFor(() => hosted.published().length === 4, 'the second file and reply');
  const threaded = hosted.files()[1];
  assert.ok(verifyEvent({ ...threaded }));
  const pdfDigest = sha256(pdfBytes);
  assert.deepEqual(threaded.tags, [
    ['h', channel],
    ['e', first.id, '', 'root'],
    ['e', second.id, '', 'reply'],
    ['p', owner.pk],
    ['imeta', `url ${relay.httpBase}media/${pdfDigest}.png`, 'm application/pdf', `x ${pdfDigest}`, `size ${pdfBytes.length}`],
  ]);
  const again = JSON.parse(hosted.published()[3].content);
  assert.equal(again.root, first.id);
  assert.equal(again.parent, second.id);
  assert.equal(again.eventId, threaded.id);
});

test('a file over the relay upload limit is refused before any request; a third file finds the queue full', async (t) => {
  // The relay never acknowledges a file message; the session gives up on each after 4 s.
  const hosted = await startAttaching(t, { mirel_publication_ack: 4000 });
  const { relay } = hosted;
  relay.script.okFor = (event) => (event.tags.some((tag) => tag[0] === 'imeta') ? null : [true, '']);
  await hosted.subscribed();

  const big = path.join(hosted.dir, 'big.bin');
  writeFileSync(big, Buffer.alloc(7496929, 7));
  hosted.ownerMessage(`task:attach:${big}`);
  await waitFor(() => hosted.published()[0], 'the reply');
  assert.equal(hosted.published()[0].content, 'File exceeds Mirel upload limit');
  assert.equal(relay.uploads.length, 0);

  const files = ['a', 'b', 'c'].map((name) => {
    const file = path.join(hosted.dir, `${name}.bin`);
    writeFileSync(file, randomBytes(64));
    return file;
  });
  hosted.ownerMessage(`task:attach:${files.join('|')}`);
  await waitFor(() => hosted.results().length === 4, 'three more tool answers', 60000);
  const answers = hosted.results().slice(1);
  const texts = answers.map((r) => r.data.result.content[0].text);
  // The queue holds one publication: whether the relay loop had taken the first file off it when
  // the others came depends on scheduling, so one or two find it full; every other one was sent
  // and given up on.
  const refused = texts.filter((t) => t === 'Mirel publication queue unavailable; file was not published').length;
  const uncertain = texts.filter((t) => t === 'Relay acknowledgement timed out; publication outcome uncertain').length;
  assert.ok(refused >= 1 && refused + uncertain === 3, JSON.stringify(texts));
  assert.ok(answers.every((r) => r.data.result.isError));
  assert.equal(relay.uploads.length, 3, 'each file was uploaded');
  // The sent file messages reached the relay, each once; the refused ones never did.
  const sent = hosted.files();
  assert.equal(sent.length, uncertain);
  assert.equal(new Set(sent.map((e) => e.id)).size, uncertain);
  // Each was given up once; the process's output may trail the agent's answers.
  await waitFor(() => hosted.log('Publication ACK deadline elapsed; not resending').length === uncertain, 'the ACK deadlines');
  assert.equal(hosted.files().length, uncertain);
});

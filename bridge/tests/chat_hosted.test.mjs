// Hosted relay mode end to end: the built vrell-acp as one relay identity between the fake mirel
// relay (events signed and verified by nostr-tools) and the fake agents backend, with a real SDK
// agent in its worker pool: set-up with the launch's native options, the prompt with its message
// context, the signed reply, relay media, the reply limits and a drop before the reply's OK.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { verifyEvent } from 'nostr-tools/pure';

import { API_KEY, startHosted, waitFor } from './hosted_support.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

function assertNoSecrets(hosted) {
  const text = hosted.output();
  assert.ok(!text.includes(hosted.me.skHex), 'the identity key reached the output');
  assert.ok(!text.includes(API_KEY), 'the agents key reached the output');
}

test('an owner message is set up with the native options, prompted with its context and answered with a signed reply', async (t) => {
  const hosted = await startHosted(t, {
    args: ['--model', 'm2', '--effort-level', 'low', '--native-mode', 'code'],
    env: { MIREL_API_TOKEN: 'tok', nostr_Private_Key: 'nk', mirel_auth_tag_x: 'kept' },
  });
  await hosted.subscribed();
  const message = hosted.ownerMessage('hello agent');
  const reply = await waitFor(() => hosted.published()[0], 'the reply event');

  const worker = hosted.workerLog();
  assert.deepEqual(
    worker.map((e) => e.method),
    ['initialize', 'session/new', 'session/set_config_option', 'session/set_mode', 'session/prompt'],
  );
  const native = worker[4].params.sessionId;
  assert.deepEqual(worker[2].params, { sessionId: native, configId: 'model', value: 'm2' });
  assert.deepEqual(worker[3].params, { sessionId: native, modeId: 'code' });
  // The relay secrets never reach the agent; the rest of the environment does.
  const env = worker[0].env;
  for (const name of ['MIREL_PRIVATE_KEY', 'MIREL_API_TOKEN', 'nostr_Private_Key']) assert.ok(!(name in env), name);
  assert.equal(env.mirel_auth_tag_x, 'kept');
  assert.equal(env.MIREL_RELAY_URL, hosted.relay.wsUrl);
  assert.equal(env.VRELL_AGENTS_API_KEY, API_KEY);

  assert.equal(hosted.allocations.length, 1);
  assert.equal(hosted.allocations[0].source, 'mirel');
  const conversation = `${hosted.channel}:${message.id}`;
  const external = JSON.stringify([hosted.relay.wsUrl, hosted.me.pk, conversation]);
  assert.equal(hosted.allocations[0].external_url, external);

  const prompt = worker[4].params.prompt;
  assert.equal(prompt.length, 2);
  assert.equal(
    prompt[0].text,
    `message context: ${JSON.stringify({ source: external, author: hosted.owner.pk, message: message.id, thread: message.id })}`,
  );
  assert.deepEqual(prompt[1], { type: 'text', text: 'hello agent' });

  assert.ok(verifyEvent({ ...reply }), 'the reply verifies with nostr-tools');
  assert.equal(reply.content, 'pong: hello agent');
  assert.deepEqual(reply.tags, [['h', hosted.channel], ['e', message.id, '', 'reply'], ['p', hosted.owner.pk]]);
  assertNoSecrets(hosted);
});

test('an option the agent does not list fails the set-up, and the next message finds the binding failed', async (t) => {
  const hosted = await startHosted(t, { args: ['--model', 'unlisted'] });
  await hosted.subscribed();
  const first = hosted.ownerMessage('first');
  await waitFor(() => hosted.log('Chat turn failed or outcome uncertain; not replaying')[0], 'the failed turn');
  assert.match(hosted.log('Chat turn failed')[0].text, /provider="?mirel/);
  // A reply in the same thread is the same conversation.
  hosted.ownerMessage('second', [['e', first.id, '', 'reply']]);
  await waitFor(() => hosted.log('Chat turn failed or outcome uncertain; not replaying')[1], 'the second failed turn');
  // The agent refused the value; nothing is sent for the second message.
  const methods = hosted.workerLog().map((e) => e.method);
  assert.deepEqual(methods, ['initialize', 'session/new', 'session/set_config_option']);
  assert.equal(hosted.published().length, 0);
  assert.equal(hosted.allocations.length, 1);
});

test('an imeta PNG from the relay media endpoint becomes an image block; a wrong digest fails the turn', async (t) => {
  const hosted = await startHosted(t);
  await hosted.subscribed();
  const digest = sha256(PNG);
  hosted.relay.blobs.set(digest, { bytes: PNG, type: 'image/png' });
  const url = `${hosted.relay.httpBase}media/${digest}.png`;
  const imeta = ['imeta', `url ${url}`, 'm image/png', `x ${digest}`, `size ${PNG.length}`];
  hosted.ownerMessage('look', [imeta]);
  await waitFor(() => hosted.published()[0], 'the reply');
  const prompt = hosted.workerLog().find((e) => e.method === 'session/prompt').params.prompt;
  assert.equal(prompt.length, 3);
  assert.deepEqual(prompt[1], { type: 'text', text: 'look' });
  assert.deepEqual(prompt[2], { type: 'image', mimeType: 'image/png', data: PNG.toString('base64') });
  const download = hosted.relay.downloads.find((d) => d.path === `/media/${digest}.png`);
  assert.ok(download && !download.auth.error, `the Blossom get authorisation verifies: ${download?.auth.error}`);
  assert.equal(download.auth.event.pubkey, hosted.me.pk);

  // Bytes that do not match the digest their tag names.
  const other = Buffer.concat([PNG, Buffer.from('!')]);
  const claimed = sha256(Buffer.from('something else'));
  hosted.relay.blobs.set(claimed, { bytes: other, type: 'image/png' });
  hosted.ownerMessage('wrong', [['imeta', `url ${hosted.relay.httpBase}media/${claimed}.png`, 'm image/png', `x ${claimed}`]]);
  await waitFor(() => hosted.log('Chat turn failed or outcome uncertain; not replaying')[0], 'the failed turn');
  assert.equal(hosted.published().length, 1);
  assert.equal(hosted.workerLog().filter((e) => e.method === 'session/prompt').length, 1);
});

test('a reply of 32,768 bytes is published; 32,769 bytes and one of spaces only are not', async (t) => {
  const hosted = await startHosted(t);
  await hosted.subscribed();
  hosted.ownerMessage('task:size:32768');
  const first = await waitFor(() => hosted.published()[0], 'the 32,768-byte reply');
  assert.equal(first.content.length, 32768);
  assert.ok(verifyEvent({ ...first }));
  for (const [n, task] of [[1, 'task:size:32769'], [2, 'task:spaces']]) {
    hosted.ownerMessage(task);
    await waitFor(() => hosted.log('Chat reply failed; not replaying')[n - 1], `the refused reply ${n}`);
  }
  // Each refused reply is a failed reply, nothing was sent for it.
  await waitFor(() => hosted.workerLog().filter((e) => e.method === 'session/prompt').length === 3, 'three prompts');
  assert.equal(hosted.published().length, 1);
});

test('a drop before the reply OK is uncertain and never resent; the next connection comes 1 to 2 s later', async (t) => {
  const hosted = await startHosted(t);
  const { relay, me } = hosted;
  let dropped = null;
  relay.script.okFor = (event, conn) => {
    if (event.kind === 9 && event.pubkey === me.pk && dropped === null) {
      dropped = Date.now();
      conn.ws.terminate();
      return null;
    }
    return [true, ''];
  };
  await hosted.subscribed();
  hosted.ownerMessage('drop me');
  await waitFor(() => dropped !== null, 'the reply event at the relay');
  const reply = hosted.published()[0];
  const warning = await waitFor(() => hosted.log('Relay disconnected before publication ACK; not resending')[0], 'the warning');
  assert.ok(warning.text.includes(reply.id) && /outcome="?uncertain/.test(warning.text), warning.text);
  await waitFor(() => hosted.log('Relay connection ended; reconnecting')[0], 'the reconnect record');
  await waitFor(() => hosted.log('Chat reply failed; not replaying')[0], 'the failed reply');
  await waitFor(() => relay.connections.length >= 2, 'the next connection');
  const next = relay.frames.find((f) => f.conn === 1);
  const gap = next.at - dropped;
  assert.ok(gap >= 950 && gap <= 2500, `reconnected after ${gap} ms`);
  await hosted.subscribed(1);
  // The event is never sent again.
  assert.equal(hosted.published().filter((e) => e.id === reply.id).length, 1);
});

test('the backend link ending ends hosted mode at once with its error', async (t) => {
  const { spawn } = await import('node:child_process');
  const { once } = await import('node:events');
  const { bridgeBin, cleanEnv, keypair } = await import('./hosted_support.mjs');
  const me = keypair();
  const child = spawn(bridgeBin, [], {
    env: cleanEnv({ MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: 'ws://127.0.0.1:9/', VRELL_ACP_WS_URL: '', VRELL_AGENTS_API_KEY: ' ' }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const [code] = await once(child, 'exit');
  assert.equal(code, 1);
  assert.match(err, /^Error: parse ACP WebSocket URL/);
});

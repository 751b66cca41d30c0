// Hosted relay mode under pressure, through the built vrell-acp between the fake mirel relay and the
// fake agents backend with the SDK agent in its pool: messages dated ahead, bursts of new threads,
// a stranger's flood of threads, a flood of refused authors and image bytes that are not images.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { finalizeEvent } from 'nostr-tools/pure';

import { keypair, now, startHosted, waitFor } from './hosted_support.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

// The message ids of the context blocks of every prompt the workers got, in order.
function promptedMessages(hosted) {
  return hosted
    .workerLog()
    .filter((e) => e.method === 'session/prompt')
    .flatMap((e) => e.params.prompt)
    .filter((b) => b.type === 'text' && b.text.startsWith('message context: '))
    .map((b) => JSON.parse(b.text.slice('message context: '.length)).message);
}

// A channel message signed by `who`, stored at the relay (and so delivered).
function message(hosted, who, content, { tags = [], createdAt = now() } = {}) {
  return hosted.relay.store(
    finalizeEvent({ kind: 9, created_at: createdAt, content, tags: [['h', hosted.channel], ...tags] }, who.sk),
  );
}

const repliesTo = (hosted, id) => hosted.published().filter((e) => e.tags.some((t) => t[0] === 'e' && t[1] === id));

test('a message dated beyond the skew gets no turn across reconnects; one slightly ahead gets exactly one', async (t) => {
  const hosted = await startHosted(t, { durations: { mirel_reconnect_pause: 100 } });
  const { relay, owner, me } = hosted;
  await hosted.subscribed(0);
  const ahead = message(hosted, owner, 'from tomorrow', { tags: [['p', me.pk]], createdAt: now() + 86400 });
  const near = message(hosted, owner, 'a minute early', { tags: [['p', me.pk]], createdAt: now() + 60 });
  // Later messages of the same threads: a turn for the earlier one would come first.
  const inThread = (root, text) => message(hosted, owner, text, { tags: [['p', me.pk], ['e', root.id, '', 'root']] });
  const marks = [inThread(ahead, 'mark 1'), inThread(near, 'mark 2')];
  for (const m of marks) await waitFor(() => repliesTo(hosted, m.id)[0], `the reply to ${m.content}`);

  // The relay hands the stored messages to the next connection again.
  for (let round = 1; round <= 2; round++) {
    relay.last().ws.terminate();
    await hosted.subscribed(round);
    await waitFor(
      () => relay.frames.some((f) => f.conn === round && f.dir === 'out' && f.text.includes(ahead.id)),
      'the message dated ahead delivered again',
    );
    const mark = inThread(near, `mark after reconnect ${round}`);
    await waitFor(() => repliesTo(hosted, mark.id)[0], `the reply after reconnect ${round}`);
  }
  const prompted = promptedMessages(hosted);
  assert.equal(prompted.filter((id) => id === ahead.id).length, 0, 'the message dated a day ahead was prompted');
  assert.equal(prompted.filter((id) => id === near.id).length, 1, 'the message a minute ahead was not prompted once');
  assert.equal(repliesTo(hosted, ahead.id).length, 0);
  assert.equal(repliesTo(hosted, near.id).length, 1);
});

test('image bytes go to the agent as an image of the type their signature names, anything else as a file', async (t) => {
  const hosted = await startHosted(t);
  await hosted.subscribed();
  const JPEG = Buffer.from('ffd8ffe000104a46494600010100000100010000ffd9', 'hex');
  const GIF = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1');
  const WEBP = Buffer.concat([Buffer.from('RIFF'), Buffer.from([4, 0, 0, 0]), Buffer.from('WEBPVP8 ')]);
  const NOT_PNG = Buffer.from('#!/bin/sh\necho this is not a picture\n');
  const cases = [
    { name: 'png', bytes: PNG, claimed: 'image/png', block: { type: 'image', mimeType: 'image/png' } },
    { name: 'jpeg', bytes: JPEG, claimed: 'image/jpeg', block: { type: 'image', mimeType: 'image/jpeg' } },
    { name: 'gif', bytes: GIF, claimed: 'image/gif', block: { type: 'image', mimeType: 'image/gif' } },
    { name: 'webp', bytes: WEBP, claimed: 'image/webp', block: { type: 'image', mimeType: 'image/webp' } },
    { name: 'jpeg said png', bytes: JPEG, claimed: 'image/png', block: { type: 'image', mimeType: 'image/jpeg' } },
    { name: 'script said png', bytes: NOT_PNG, claimed: 'image/png', block: { type: 'resource' } },
    { name: 'truncated webp', bytes: WEBP.subarray(0, 10), claimed: 'image/webp', block: { type: 'resource' } },
  ];
  for (const c of cases) {
    const digest = sha256(c.bytes);
    hosted.relay.blobs.set(digest, { bytes: c.bytes, type: c.claimed });
    const url = `${hosted.relay.httpBase}media/${digest}.png`;
    const sent = hosted.ownerMessage(`case ${c.name}`, [['imeta', `url ${url}`, `m ${c.claimed}`, `x ${digest}`]]);
    await waitFor(() => repliesTo(hosted, sent.id)[0], `the reply to ${c.name}`);
    const prompt = hosted
      .workerLog()
      .filter((e) => e.method === 'session/prompt')
      .find((e) => e.params.prompt.some((b) => b.text === `case ${c.name}`)).params.prompt;
    const block = prompt[prompt.length - 1];
    const data = c.bytes.toString('base64');
    if (c.block.type === 'image') {
      assert.deepEqual(block, { type: 'image', mimeType: c.block.mimeType, data }, c.name);
    } else {
      assert.deepEqual(block, { type: 'resource', resource: { uri: url, mimeType: 'application/octet-stream', blob: data } }, c.name);
    }
  }
});

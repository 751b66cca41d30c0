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

const repliesTo = (hosted, id) =>
  hosted.published().filter((e) => e.tags.some((t) => t[0] === 'e' && t[1] === id && t[3] === 'reply'));

test('a message dated beyond the skew gets no turn across reconnects; one slightly ahead gets exactly one', async (t) => {
  const hosted = await startHosted(t, { durations: { mirel_reconnect_pause: 100 } });
  const { relay, owner, me } = hosted;
  await hosted.subscribed(0);
  const ahead = message(hosted, owner, 'from tomorrow', { tags: [['p', me.pk]], createdAt: now() + 86400 });
  const near = message(hosted, owner, 'a minute early', { tags: [['p', me.pk]], createdAt: now() + 60 });
  // Later messages of the same threads: a turn for the earlier one would come first.
  const inThread = (root, text) => message(hosted, owner, text, { tags: [['p', me.pk], ['e', root.id, '', 'reply']] });
  const mark = inThread(ahead, 'in the thread of the message dated ahead');
  for (const m of [near, mark]) await waitFor(() => repliesTo(hosted, m.id)[0], `the reply to ${m.content}`);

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

test('an author query holds up no message behind it, and a refused author is asked about once while remembered', async (t) => {
  const hosted = await startHosted(t, { durations: { mirel_query_timeout: 120000, mirel_author_memory: 60000 } });
  const { relay, owner, me } = hosted;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  t.after(() => release());
  const hold = new Set();
  relay.script.queryAnswer = (filter) => (filter.kinds?.[0] === 0 && hold.has(filter.authors?.[0]) ? held.then(() => []) : undefined);
  const profileQueries = (pk) => relay.queries.filter((q) => q.filter?.kinds?.[0] === 0 && q.filter.authors?.[0] === pk).length;
  await hosted.subscribed();

  // One stranger, fifty mentions: one query, the rest answered from memory.
  const stranger = keypair();
  for (let i = 0; i < 50; i++) message(hosted, stranger, `stranger ${i}`, { tags: [['p', me.pk]] });
  const first = hosted.ownerMessage('after the stranger');
  await waitFor(() => repliesTo(hosted, first.id)[0], 'the reply to the owner');
  await waitFor(() => profileQueries(stranger.pk) >= 1, 'the query about the stranger');

  // Strangers whose queries never return: the owner's message behind them is answered meanwhile.
  const slow = Array.from({ length: 300 }, () => keypair());
  for (const s of slow) hold.add(s.pk);
  for (const s of slow) message(hosted, s, 'slow stranger', { tags: [['p', me.pk]] });
  const second = hosted.ownerMessage('behind the slow strangers');
  await waitFor(() => repliesTo(hosted, second.id)[0], 'the reply behind the held queries', 30000);
  // A few lookups run at once; the rest wait, up to a bound.
  assert.ok(slow.filter((s) => profileQueries(s.pk) > 0).length <= 4);
  await waitFor(() => hosted.log('Mirel author lookups full; event not attempted').length > 0, 'the lookup bound');
  release();
  assert.equal(profileQueries(stranger.pk), 1, 'the stranger was asked about more than once');
  assert.equal(hosted.published().length, 2);
  assert.equal(promptedMessages(hosted).length, 2);
});

test('twelve new threads at once are all answered by the default pool, each with one backend session', async (t) => {
  const hosted = await startHosted(t);
  await hosted.subscribed();
  const sent = Array.from({ length: 12 }, (_, i) => hosted.ownerMessage(`thread ${i}`));
  for (const m of sent) await waitFor(() => repliesTo(hosted, m.id)[0], `the reply to ${m.content}`, 90000);
  for (const m of sent) assert.equal(repliesTo(hosted, m.id)[0].content, `pong: ${m.content}`);
  // A start that found no worker asked the backend for nothing.
  assert.equal(hosted.allocations.length, 12);
  assert.equal(hosted.log('Chat turn failed').length, 0);
});

// Three hundred new threads from the owner at once, while the one worker is busy: each waits for
// room in the chat core's inbox and is answered once, with a turn or that it was not taken. The
// relay session reads in 10 ms waits, so that it takes the 300 answers quickly.
test('a burst of three hundred owner threads: each is answered once, none lost', async (t) => {
  const hosted = await startHosted(t, {
    env: { VRELL_ACP_MAX_WORKERS: '1' },
    durations: { chat_start_wait: 500, chat_start_retry: 100, mirel_receive_poll: 10, log_fold_window: 0 },
  });
  await hosted.subscribed();
  const busy = hosted.ownerMessage('task:sleep:120000');
  await waitFor(() => hosted.workerLog().some((e) => e.method === 'session/prompt'), 'the long prompt');
  const sent = Array.from({ length: 300 }, (_, i) => hosted.ownerMessage(`thread ${i}`));
  for (const m of sent) await waitFor(() => repliesTo(hosted, m.id)[0], `the reply to ${m.content}`, 120000);
  // Nothing more comes.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  let turns = 0;
  let refused = 0;
  for (const m of sent) {
    const replies = repliesTo(hosted, m.id);
    assert.equal(replies.length, 1, `replies to ${m.content}`);
    if (replies[0].content === `pong: ${m.content}`) turns++;
    else if (replies[0].content.startsWith('No agent was free to take this message in time')) refused++;
  }
  t.diagnostic(`${turns} turns, ${refused} answered as not taken`);
  assert.equal(turns + refused, 300);
  const prompted = promptedMessages(hosted).filter((id) => id !== busy.id);
  assert.equal(prompted.length, turns);
  assert.equal(new Set(prompted).size, prompted.length, 'a message was prompted twice');
  assert.equal(hosted.log('Mirel intake queue full; event not attempted').length, 0);
});

test('a message that waits too long for a worker is answered that it was not taken, without a backend session', async (t) => {
  const hosted = await startHosted(t, { env: { VRELL_ACP_MAX_WORKERS: '1' }, durations: { chat_start_wait: 1000, chat_start_retry: 100 } });
  await hosted.subscribed();
  const busy = hosted.ownerMessage('task:sleep:5000');
  await waitFor(() => hosted.workerLog().some((e) => e.method === 'session/prompt'), 'the long prompt');
  const late = hosted.ownerMessage('no room for me');
  const refusal = await waitFor(() => repliesTo(hosted, late.id)[0], 'the answer to the waiting message');
  assert.match(refusal.content, /^No agent was free to take this message in time/);
  await waitFor(() => repliesTo(hosted, busy.id)[0], 'the reply to the long prompt');
  assert.equal(hosted.allocations.length, 1);
  assert.equal(promptedMessages(hosted).filter((id) => id === late.id).length, 0);
});

// Stranger threads whose sessions the backend refuses: each is a conversation that failed set-up
// and stays idle. Sent a batch at a time, so that each batch's turns end before the next; the
// flood's records are counted, so these runs write every repeat (`log_fold_window=0`).
async function strangerFlood(hosted, stranger, count, batch = 16) {
  const failed = () => hosted.log('Chat turn failed or outcome uncertain; not replaying').length;
  const refused = () => hosted.log('Chat conversation capacity exhausted').length;
  const threads = [];
  for (let i = 0; i < count; i += batch) {
    const before = failed() + refused();
    const n = Math.min(batch, count - i);
    for (let j = 0; j < n; j++) threads.push(message(hosted, stranger, `flood ${i + j}`, { tags: [['p', hosted.me.pk]] }));
    await waitFor(() => failed() + refused() >= before + n, `flood batch ${i / batch}`);
  }
  return threads;
}

test("after a stranger's flood of 400 threads the owner's new thread is answered", async (t) => {
  const stranger = keypair();
  const ownerThread = { value: 'none yet' };
  const hosted = await startHosted(t, {
    args: ['--respond-to', 'anyone'],
    durations: { log_fold_window: 0 },
    refuseAllocation: (m) => !m.external_url.includes(ownerThread.value),
  });
  await hosted.subscribed();
  await strangerFlood(hosted, stranger, 400);
  // The strangers' conversations are idle, but not long enough to give way to one another.
  assert.equal(hosted.log('Chat conversation capacity exhausted').length, 400 - 256);
  const event = finalizeEvent(
    { kind: 9, created_at: now(), content: 'owner after the flood', tags: [['h', hosted.channel], ['p', hosted.me.pk]] },
    hosted.owner.sk,
  );
  ownerThread.value = event.id;
  hosted.relay.store(event);
  const reply = await waitFor(() => repliesTo(hosted, event.id)[0], "the owner's reply");
  assert.equal(reply.content, 'pong: owner after the flood');
});

test('a conversation that gave way while idle resumes its agent session when it speaks again', async (t) => {
  const stranger = keypair();
  const first = { value: 'none yet' };
  const hosted = await startHosted(t, {
    args: ['--respond-to', 'anyone'],
    durations: { chat_conversation_idle: 0, log_fold_window: 0 },
    refuseAllocation: (m) => !m.external_url.includes(first.value),
  });
  await hosted.subscribed();
  const opening = finalizeEvent(
    { kind: 9, created_at: now(), content: 'first thread', tags: [['h', hosted.channel], ['p', hosted.me.pk]] },
    stranger.sk,
  );
  first.value = opening.id;
  hosted.relay.store(opening);
  await waitFor(() => repliesTo(hosted, opening.id)[0], 'the first reply');
  const native = hosted.workerLog().find((e) => e.method === 'session/prompt').params.sessionId;
  // 256 more threads: the table is full at the 256th, and the 257th takes the place of the one idle
  // longest, the first thread.
  await strangerFlood(hosted, stranger, 256);
  assert.equal(hosted.log('Chat conversation capacity exhausted').length, 0);
  const again = message(hosted, stranger, 'back in the first thread', { tags: [['p', hosted.me.pk], ['e', opening.id, '', 'reply']] });
  const reply = await waitFor(() => repliesTo(hosted, again.id)[0], 'the reply in the first thread');
  assert.equal(reply.content, 'pong: back in the first thread');
  const prompts = hosted.workerLog().filter((e) => e.method === 'session/prompt');
  assert.equal(prompts.length, 2);
  assert.equal(prompts[1].params.sessionId, native);
  assert.equal(hosted.allocations.filter((a) => a.external_url.includes(opening.id)).length, 1);
});

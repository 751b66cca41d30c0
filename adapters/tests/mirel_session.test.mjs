// The relay session through the probe (relay::run with a recording inbox and the publication
// channel) against the fake mirel relay, with shrunk durations: authentication, subscriptions,
// inputs, acknowledged publications, presence, re-authentication, membership changes and every
// way a session ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';
import { Probe, keypair, now, probeEnv, sign } from './mirel_support.mjs';

async function setup({ durations = {}, env = {}, args = [] } = {}) {
  const relay = await startFakeMirelRelay();
  const me = keypair();
  const owner = keypair();
  const A = randomUUID();
  relay.store(relay.sign({ kind: 39002, tags: [['d', A], ['p', me.pk]] }));
  relay.store(relay.sign({ kind: 39000, tags: [['d', A], ['name', 'general']] }));
  const d = { mirel_reconnect_pause: 300, mirel_receive_deadline: 8000, ...durations };
  const probe = new Probe(
    args,
    probeEnv({
      MIREL_PRIVATE_KEY: me.skHex,
      MIREL_RELAY_URL: relay.wsUrl,
      MIREL_ACP_AGENT_OWNER: owner.pk,
      VRELL_ACP_TEST_DURATIONS: Object.entries(d).map(([k, v]) => `${k}=${v}`).join(','),
      VRELL_LOG: 'vrell_acp=debug',
      ...env,
    }),
  );
  const ctx = { relay, me, owner, A, probe };
  ctx.subscribed = (conn, channel = A) =>
    relay.waitFor(() => relay.inFrames(conn).some((t) => t.startsWith(`["REQ","${channel}"`)), 20000, `REQ ${channel}`);
  ctx.ownerMessage = (content, extraTags = [], channel = A) =>
    relay.store(sign(owner, { kind: 9, content, tags: [['h', channel], ['p', me.pk], ...extraTags] }));
  ctx.input = (n) => probe.waitFor((p) => p.lines.filter((l) => l.input)[n], 20000, `input ${n}`);
  ctx.inputs = () => probe.lines.filter((l) => l.input);
  // One session through the probe; `ended` gives why it ended, which relay::run does not log.
  ctx.session = () => probe.send({ op: 'session' });
  ctx.ended = async (session, error) => {
    const line = await probe.waitFor((p) => p.lines.find((l) => l.id === session && 'ended' in l), 30000, `session end "${error}"`);
    assert.ok(line.ended.startsWith(error), `ended with "${line.ended}", not "${error}"`);
  };
  // relay::run's record of a session's end, which carries no fields.
  ctx.reconnects = async (n) => {
    await probe.waitFor((p) => p.log('Relay connection ended; reconnecting').length >= n, 30000, `${n} reconnect records`);
    for (const line of probe.log('Relay connection ended')) assert.match(line, /Relay connection ended; reconnecting$/);
  };
  ctx.close = async () => {
    await probe.close();
    await relay.close();
  };
  return ctx;
}

const eventFrames = (relay, conn) =>
  relay.inFrames(conn).map((t) => JSON.parse(t)).filter((f) => f[0] === 'EVENT').map((f) => f[1]);

test('a session authenticates, subscribes byte for byte, turns an owner mention into one input and publishes the reply', async () => {
  const ctx = await setup();
  const { relay, me, owner, A, probe } = ctx;
  try {
    const before = now();
    probe.send({ op: 'run' });
    await ctx.subscribed(0);
    const frames = relay.inFrames(0);
    // AUTH first, compact, members in the event order, verified by the relay before its OK.
    const auth = JSON.parse(frames[0]);
    assert.equal(auth[0], 'AUTH');
    assert.equal(frames[0], JSON.stringify(auth));
    assert.deepEqual(Object.keys(auth[1]), ['id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig']);
    assert.equal(relay.connections[0].authEvents[0].valid, true);
    assert.equal(relay.connections[0].authed, me.pk);
    const ok = relay.frames.findIndex((f) => f.dir === 'out' && f.text.startsWith(`["OK","${auth[1].id}",true`));
    const firstReq = relay.frames.findIndex((f) => f.dir === 'in' && f.text.startsWith('["REQ"'));
    assert.ok(ok >= 0 && ok < firstReq);
    // The relay key, then the membership subscription, then discovery, then one REQ per channel.
    const since = JSON.parse(frames[1])[2].since;
    assert.ok(since >= before && since <= now());
    assert.equal(frames[1], `["REQ","membership",{"kinds":[44100,44101],"#p":["${me.pk}"],"since":${since}}]`);
    assert.equal(frames[2], `["REQ","${A}",{"#h":["${A}"],"since":${since},"kinds":[9,40007,46010]}]`);
    assert.deepEqual(
      relay.http.map((h) => `${h.method} ${h.path}`),
      ['GET /', 'POST /query', 'POST /query'],
    );
    assert.deepEqual(relay.queries[0].filter, { kinds: [39002], '#p': [me.pk] });
    assert.deepEqual(relay.queries[1].filter, { kinds: [39000], '#d': [A] });
    // Presence goes out at once, without an attestation tag.
    await relay.waitFor(() => eventFrames(relay, 0).some((e) => e.kind === 20001));
    const presence = eventFrames(relay, 0).find((e) => e.kind === 20001);
    assert.ok(!presence.tags.some((t) => t[0] === 'auth'));

    const message = ctx.ownerMessage('ping');
    const line = await ctx.input(0);
    assert.equal(ctx.inputs().length, 1);
    const input = line.input;
    assert.equal(input.event.id, message.id);
    assert.equal(input.conversation, `${A}:${message.id}`);
    assert.equal(input.root, message.id);
    assert.equal(input.author, owner.pk);
    assert.deepEqual([input.dm, input.mentioned, input.replied], [false, true, false]);
    assert.equal(input.external_url, JSON.stringify([relay.wsUrl, me.pk, `${A}:${message.id}`]));
    assert.equal(relay.queries.length, 2, 'the owner needs no profile query');

    const id = probe.send({ op: 'reply', index: 0, text: 'pong' });
    const outcome = await probe.waitFor((p) => p.lines.find((l) => l.id === id && l.outcome), 20000, 'outcome');
    assert.deepEqual(outcome.outcome, { event_id: outcome.outcome.event_id, ok: true });
    const reply = eventFrames(relay, 0).find((e) => e.id === outcome.outcome.event_id);
    assert.equal(reply.content, 'pong');
    assert.deepEqual(reply.tags, [['h', A], ['e', message.id, '', 'reply'], ['p', owner.pk]]);
    await probe.waitFor((p) => p.log('Relay publication ACK').some((l) => l.includes(`event_id="${reply.id}"`) && l.includes('accepted=true')));
    // Our own event comes back on the channel subscription and is not an input.
    await relay.waitFor(() => relay.frames.some((f) => f.dir === 'out' && f.text.startsWith(`["EVENT","${A}",{"id":"${reply.id}"`)));
    ctx.ownerMessage('second');
    await ctx.input(1);
    assert.equal(ctx.inputs().length, 2);
  } finally {
    await ctx.close();
  }
});

test('one publication at a time: the second waits for the first OK; a missing OK times out and is never re-sent', async () => {
  const ctx = await setup({ durations: { mirel_publication_ack: 6000 } });
  const { relay, probe } = ctx;
  try {
    const withheld = new Set();
    relay.script.okFor = (event) => (withheld.has(event.content) ? null : [true, '']);
    probe.send({ op: 'run' });
    await ctx.subscribed(0);
    ctx.ownerMessage('hello');
    await ctx.input(0);

    withheld.add('first');
    const first = probe.send({ op: 'reply', index: 0, text: 'first' });
    const firstEvent = (await probe.waitFor((p) => p.lines.find((l) => l.id === first && l.reply_event))).reply_event;
    await relay.waitFor(() => eventFrames(relay, 0).some((e) => e.id === firstEvent.id));
    const second = probe.send({ op: 'reply', index: 0, text: 'second' });
    const secondEvent = (await probe.waitFor((p) => p.lines.find((l) => l.id === second && l.reply_event))).reply_event;
    await new Promise((r) => setTimeout(r, 600));
    assert.ok(!eventFrames(relay, 0).some((e) => e.id === secondEvent.id), 'the second waits for the first OK');
    relay.send(relay.connections[0], ['OK', firstEvent.id, true, '']);
    const firstOutcome = await probe.waitFor((p) => p.lines.find((l) => l.id === first && l.outcome));
    assert.equal(firstOutcome.outcome.ok, true);
    const secondOutcome = await probe.waitFor((p) => p.lines.find((l) => l.id === second && l.outcome));
    assert.equal(secondOutcome.outcome.ok, true);

    withheld.add('lost');
    const lost = probe.send({ op: 'reply', index: 0, text: 'lost' });
    const lostOutcome = await probe.waitFor((p) => p.lines.find((l) => l.id === lost && l.outcome));
    assert.equal(lostOutcome.outcome.error, 'Relay acknowledgement timed out; publication outcome uncertain');
    assert.ok(probe.log('Publication ACK deadline elapsed; not resending').some((l) => l.includes(lostOutcome.outcome.event_id) && l.includes('outcome="uncertain"')));
    // A late OK matches nothing; the next publication still works and nothing was written twice.
    relay.send(relay.connections[0], ['OK', lostOutcome.outcome.event_id, true, '']);
    const after = probe.send({ op: 'reply', index: 0, text: 'after' });
    assert.equal((await probe.waitFor((p) => p.lines.find((l) => l.id === after && l.outcome))).outcome.ok, true);
    const ids = eventFrames(relay).map((e) => e.id);
    assert.equal(ids.filter((i) => i === lostOutcome.outcome.event_id).length, 1);
    // A retired turn is refused before anything is written.
    const retired = probe.send({ op: 'reply', index: 0, text: 'retired', live: false });
    const retiredOutcome = await probe.waitFor((p) => p.lines.find((l) => l.id === retired && l.outcome));
    assert.equal(retiredOutcome.outcome.error, 'Mirel originating turn retired before relay send');
    assert.ok(!eventFrames(relay).some((e) => e.content === 'retired'));
    // A refused publication.
    relay.script.okFor = (event) => (event.content === 'refused' ? [false, 'blocked: no'] : [true, '']);
    const refused = probe.send({ op: 'reply', index: 0, text: 'refused' });
    const refusedOutcome = await probe.waitFor((p) => p.lines.find((l) => l.id === refused && l.outcome));
    assert.equal(refusedOutcome.outcome.error, 'Relay rejected attachment publication');
  } finally {
    await ctx.close();
  }
});

test('a drop before the OK settles the publication as uncertain, the next session starts after the pause and does not re-send it', async () => {
  const ctx = await setup({ durations: { mirel_reconnect_pause: 1000 } });
  const { relay, probe } = ctx;
  try {
    relay.script.okFor = (event) => (event.content === 'dropped' ? null : [true, '']);
    probe.send({ op: 'run' });
    await ctx.subscribed(0);
    ctx.ownerMessage('hello');
    await ctx.input(0);
    const id = probe.send({ op: 'reply', index: 0, text: 'dropped' });
    const event = (await probe.waitFor((p) => p.lines.find((l) => l.id === id && l.reply_event))).reply_event;
    await relay.waitFor(() => eventFrames(relay, 0).some((e) => e.id === event.id));
    const droppedAt = Date.now();
    relay.connections[0].ws.terminate();
    const outcome = await probe.waitFor((p) => p.lines.find((l) => l.id === id && l.outcome));
    assert.equal(outcome.outcome.error, 'Relay disconnected; publication outcome uncertain');
    assert.ok(probe.log('Relay disconnected before publication ACK; not resending').some((l) => l.includes(event.id) && l.includes('outcome="uncertain"')));
    await ctx.reconnects(1);
    await ctx.subscribed(1);
    const reconnectedAt = relay.connections[1] && relay.frames.find((f) => f.conn === 1).at;
    assert.ok(reconnectedAt - droppedAt >= 900, `the pause comes first (${reconnectedAt - droppedAt} ms)`);
    await relay.waitFor(() => eventFrames(relay, 1).some((e) => e.kind === 20001));
    assert.ok(!eventFrames(relay, 1).some((e) => e.id === event.id));
  } finally {
    await ctx.close();
  }
});

test('presence goes out every interval while acknowledged; a missing presence OK ends the session', async () => {
  const ctx = await setup({ durations: { mirel_presence_interval: 300, mirel_presence_ack: 3000 } });
  const { relay, probe } = ctx;
  try {
    const session = ctx.session();
    await ctx.subscribed(0);
    await relay.waitFor(() => eventFrames(relay, 0).filter((e) => e.kind === 20001).length >= 3, 20000, 'three presences');
    const presences = eventFrames(relay, 0).filter((e) => e.kind === 20001);
    for (const p of presences) assert.ok(!p.tags.some((t) => t[0] === 'auth'));
    relay.script.okFor = (event) => (event.kind === 20001 ? null : [true, '']);
    await ctx.ended(session, 'relay presence ACK missing');
  } finally {
    await ctx.close();
  }
});

test('a re-authentication buffers events and holds publications until its OK; the 33rd buffered event ends the session', async () => {
  const ctx = await setup();
  const { relay, probe, owner, me, A } = ctx;
  try {
    const session = ctx.session();
    await ctx.subscribed(0);
    ctx.ownerMessage('hello');
    await ctx.input(0);
    const conn = relay.connections[0];
    relay.script.withholdAuthOk = true;
    conn.challenge = 'again';
    relay.send(conn, ['AUTH', 'again']);
    await relay.waitFor(() => conn.authEvents.length === 2);
    const reauth = conn.authEvents[1].event;
    assert.ok(conn.authEvents[1].valid);
    const held = [];
    for (let i = 0; i < 3; i += 1) held.push(ctx.ownerMessage(`held ${i}`));
    const pub = probe.send({ op: 'reply', index: 0, text: 'during reauth' });
    await probe.waitFor((p) => p.lines.find((l) => l.id === pub && l.published));
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(ctx.inputs().length, 1, 'events wait in the buffer');
    assert.ok(!eventFrames(relay, 0).some((e) => e.content === 'during reauth'), 'the publication waits');
    relay.send(conn, ['OK', reauth.id, true, '']);
    await ctx.input(3);
    assert.deepEqual(ctx.inputs().slice(1).map((l) => l.input.event.id), held.map((e) => e.id));
    assert.equal((await probe.waitFor((p) => p.lines.find((l) => l.id === pub && l.outcome))).outcome.ok, true);

    // 32 buffered events are held; the 33rd ends the session.
    relay.send(conn, ['AUTH', 'third']);
    conn.challenge = 'third';
    await relay.waitFor(() => conn.authEvents.length === 3);
    const flood = [];
    for (let i = 0; i < 32; i += 1) flood.push(sign(owner, { kind: 9, content: `f${i}`, tags: [['h', A], ['p', me.pk]] }));
    for (const e of flood) relay.send(conn, ['EVENT', A, e]);
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(!probe.lines.some((l) => l.id === session && 'ended' in l), '32 are held');
    relay.send(conn, ['EVENT', A, sign(owner, { kind: 9, content: 'f32', tags: [['h', A], ['p', me.pk]] })]);
    await ctx.ended(session, 'relay reauthentication event buffer exceeded');
  } finally {
    await ctx.close();
  }
});

test('a re-authentication that is refused or never acknowledged ends the session', async () => {
  const ctx = await setup({ durations: { mirel_reauth_ack: 1000 } });
  const { relay, probe } = ctx;
  try {
    let session = ctx.session();
    await ctx.subscribed(0);
    relay.script.withholdAuthOk = true;
    relay.connections[0].challenge = 'again';
    relay.send(relay.connections[0], ['AUTH', 'again']);
    await ctx.ended(session, 'relay reauthentication ACK missing');
    relay.script.withholdAuthOk = false;
    session = ctx.session();
    await ctx.subscribed(1);
    relay.script.authAccept = false;
    relay.connections[1].challenge = 'again';
    relay.send(relay.connections[1], ['AUTH', 'again']);
    await ctx.ended(session, 'relay reauthentication rejected');
    relay.script.authAccept = true;
    session = ctx.session();
    await ctx.subscribed(2);
    relay.send(relay.connections[2], ['AUTH', 'c'.repeat(1025)]);
    await ctx.ended(session, 'relay challenge exceeds limit');
  } finally {
    await ctx.close();
  }
});

test('a membership event subscribes a new channel from the change time and closes a removed one', async () => {
  const ctx = await setup();
  const { relay, probe, me, A } = ctx;
  try {
    probe.send({ op: 'run' });
    await ctx.subscribed(0);
    const B = randomUUID();
    relay.events = relay.events.filter((e) => !(e.kind === 39002 && e.tags.some((t) => t[0] === 'd' && t[1] === A)));
    relay.store(relay.sign({ kind: 39002, tags: [['d', B], ['p', me.pk]] }));
    relay.store(relay.sign({ kind: 39000, tags: [['d', B], ['t', 'dm']] }));
    const changeAt = now();
    relay.store(relay.sign({ kind: 44100, tags: [['p', me.pk]] }));
    await ctx.subscribed(0, B);
    const frames = relay.inFrames(0);
    const closeIndex = frames.indexOf(`["CLOSE","${A}"]`);
    const reqB = frames.findIndex((t) => t.startsWith(`["REQ","${B}"`));
    assert.ok(closeIndex >= 0 && closeIndex < reqB);
    const since = JSON.parse(frames[reqB])[2].since;
    assert.ok(since >= changeAt && since <= now());
    await probe.waitFor((p) => p.log('Mirel membership removed; intake stopped').some((l) => l.includes(`channel="${A}"`)));
    // B is a direct-message channel: its conversation is the bare channel id.
    relay.store(sign(ctx.owner, { kind: 9, content: 'in the dm', tags: [['h', B]] }));
    const line = await ctx.input(0);
    assert.equal(line.input.conversation, B);
    assert.equal(line.input.dm, true);
    // A later message of the removed channel is not handled.
    relay.send(relay.connections[0], ['EVENT', A, sign(ctx.owner, { kind: 9, content: 'gone', tags: [['h', A], ['p', me.pk]] })]);
    relay.store(sign(ctx.owner, { kind: 9, content: 'still here', tags: [['h', B]] }));
    await ctx.input(1);
    assert.equal(ctx.inputs().length, 2);
    assert.equal(ctx.inputs()[1].input.event.content, 'still here');
  } finally {
    await ctx.close();
  }
});

test('channel messages outside the subscription, before since or of unknown channels are ignored', async () => {
  const ctx = await setup();
  const { relay, probe, owner, me, A } = ctx;
  try {
    probe.send({ op: 'run' });
    await ctx.subscribed(0);
    const since = JSON.parse(relay.inFrames(0)[1])[2].since;
    const conn = relay.connections[0];
    const other = randomUUID();
    relay.send(conn, ['EVENT', A, sign(owner, { kind: 9, content: 'old', created_at: since - 1, tags: [['h', A], ['p', me.pk]] })]);
    relay.send(conn, ['EVENT', other, sign(owner, { kind: 9, content: 'wrong sub', tags: [['h', A], ['p', me.pk]] })]);
    relay.send(conn, ['EVENT', other, sign(owner, { kind: 9, content: 'unknown', tags: [['h', other], ['p', me.pk]] })]);
    relay.send(conn, ['EVENT', A, sign(owner, { kind: 9, content: 'at since', created_at: since, tags: [['h', A], ['p', me.pk]] })]);
    const line = await ctx.input(0);
    assert.equal(line.input.event.content, 'at since');
    // A forged event is skipped, without a record.
    const forged = sign(owner, { kind: 9, content: 'genuine', tags: [['h', A], ['p', me.pk]] });
    relay.send(conn, ['EVENT', A, { ...forged, content: 'forged' }]);
    ctx.ownerMessage('after');
    await ctx.input(1);
    assert.equal(ctx.inputs().length, 2);
    assert.equal(ctx.inputs()[1].input.event.content, 'after');
    assert.deepEqual(probe.logs.filter((l) => l.includes(forged.id) || l.includes('not admitted')), []);
  } finally {
    await ctx.close();
  }
});

test('CLOSED of the membership or of an active channel ends the session; others are ignored', async () => {
  const ctx = await setup();
  const { relay, probe, A } = ctx;
  try {
    let session = ctx.session();
    await ctx.subscribed(0);
    relay.send(relay.connections[0], ['CLOSED', randomUUID(), 'nothing']);
    relay.send(relay.connections[0], ['CLOSED', 'membership', 'error: gone']);
    await ctx.ended(session, 'relay closed membership subscription');
    session = ctx.session();
    await ctx.subscribed(1);
    relay.send(relay.connections[1], ['CLOSED', A, 'error: gone']);
    await ctx.ended(session, 'relay closed active channel subscription');
    assert.ok(probe.log('Relay closed channel subscription; reconnecting and rediscovering membership').some((l) => l.includes(`channel="${A}"`)));
  } finally {
    await ctx.close();
  }
});

test('pings alone end the session at the receive deadline; a relay without a challenge fails the initial authentication', async () => {
  // A poll of 1 s: a ping that a loaded machine delays past 100 ms must not restart the deadline.
  const ctx = await setup({ durations: { mirel_receive_deadline: 1500, mirel_receive_poll: 1000, mirel_initial_auth: 1000 } });
  const { relay, probe } = ctx;
  try {
    let session = ctx.session();
    await ctx.subscribed(0);
    // Presence was acknowledged; now only pings arrive, each well within the poll interval.
    const presence = await relay.waitFor(() => eventFrames(relay, 0).find((e) => e.kind === 20001));
    await relay.waitFor(() => relay.frames.some((f) => f.dir === 'out' && f.text.startsWith(`["OK","${presence.id}"`)));
    const conn = relay.connections[0];
    const timer = setInterval(() => conn.ws.readyState === 1 && conn.ws.ping('x'), 40);
    try {
      await ctx.ended(session, 'relay receive/control deadline elapsed');
    } finally {
      clearInterval(timer);
    }
    relay.script.challenge = false;
    session = ctx.session();
    await ctx.ended(session, 'relay initial authentication deadline elapsed');
  } finally {
    await ctx.close();
  }
});

test('a full inbox keeps its inputs in order until it has room; a refused one is answered; a closed inbox ends the session; run returns once the core stops', async () => {
  const ctx = await setup();
  const { relay, probe, me } = ctx;
  try {
    const session = ctx.session();
    await ctx.subscribed(0);
    await probe.call({ op: 'mode', outcome: 'closed' }, 'mode');
    ctx.ownerMessage('closed');
    await ctx.ended(session, 'native caller stopped');
    await probe.call({ op: 'mode', outcome: 'queued' }, 'mode');

    const run = probe.send({ op: 'run' });
    await ctx.subscribed(1);
    // The input the closed inbox met is kept for this session: it goes first, before the inbox fills.
    await probe.waitFor(
      () => ctx.inputs().some((l) => l.mode === 'queued' && l.input.event.content === 'closed'),
      20000,
      'the input kept from the ended session',
    );
    await probe.call({ op: 'mode', outcome: 'full' }, 'mode');
    const full = ctx.ownerMessage('no room');
    const behind = ctx.ownerMessage('behind it');
    const offers = (event) => ctx.inputs().filter((l) => l.input.event.id === event.id);
    // Offered again while the inbox is full, the one behind it not before it; the connection is
    // served meanwhile (a presence goes out and is acknowledged).
    await probe.waitFor(() => offers(full).length >= 3, 20000, 'the input offered again');
    assert.equal(offers(behind).length, 0);
    await probe.call({ op: 'mode', outcome: 'queued' }, 'mode');
    await probe.waitFor(() => offers(behind).some((l) => l.mode === 'queued'), 20000, 'the input behind taken');
    const taken = ctx.inputs().filter((l) => l.mode === 'queued').map((l) => l.input.event.id);
    assert.deepEqual(taken.slice(-2), [full.id, behind.id]);
    assert.equal(probe.log('Mirel intake queue full; event not attempted').length, 0);

    // A refused input is answered that it was not taken, in its thread, to its author.
    await probe.call({ op: 'mode', outcome: 'refused' }, 'mode');
    const refused = ctx.ownerMessage('not taken');
    const answered = () =>
      eventFrames(relay, 1).find((e) => e.pubkey === me.pk && e.kind === 9 && e.tags.some((t) => t[0] === 'e' && t[1] === refused.id));
    const answer = await relay.waitFor(answered, 20000, 'the answer to the refused input');
    assert.match(answer.content, /^No agent was free to take this message in time/);
    assert.ok(answer.tags.some((t) => t[0] === 'p' && t[1] === ctx.owner.pk));
    await probe.waitFor((p) => p.log('Relay publication ACK').some((l) => l.includes(answer.id)), 20000, 'its OK');

    await probe.call({ op: 'mode', outcome: 'closed' }, 'mode');
    ctx.ownerMessage('closed again');
    await ctx.reconnects(1);
    await probe.call({ op: 'mode', outcome: 'queued' }, 'mode');
    // The core has not stopped: another session starts, and the input it refused as closed is taken.
    await relay.waitFor(() => relay.connections.length >= 3 && relay.inFrames(relay.connections.length - 1).some((t) => t.startsWith('["REQ","membership"')));
    await probe.waitFor(() => ctx.inputs().some((l) => l.mode === 'queued' && l.input.event.content === 'closed again'), 20000, 'the input kept across the reconnect');
    // Once it has stopped, the session still runs to its next failure, and then run returns.
    await probe.call({ op: 'stop' }, 'stopped');
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!probe.lines.some((l) => l.run_returned));
    for (const conn of relay.connections) conn.ws.terminate();
    await probe.waitFor((p) => p.lines.find((l) => l.id === run && l.run_returned), 20000, 'run to return');
    const connections = relay.connections.length;
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(relay.connections.length, connections, 'no session after the stop');
  } finally {
    await ctx.close();
  }
});

test('a forged member list ends discovery and the session with the verification error', async () => {
  const ctx = await setup();
  const { relay, probe, me } = ctx;
  try {
    const forged = relay.sign({ kind: 39002, tags: [['d', randomUUID()], ['p', me.pk]] });
    relay.events.push({ ...forged, sig: forged.sig.replace(/^./, forged.sig[0] === '0' ? '1' : '0') });
    await ctx.ended(ctx.session(), 'invalid schnorr signature');
  } finally {
    await ctx.close();
  }
});

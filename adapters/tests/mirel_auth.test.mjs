// The initial connection and NIP-42 authentication (relay::connect_initial) against the fake
// mirel relay: what is kept for the session, the limits, and every way it fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';
import { Probe, attestation, keypair, probeEnv } from './mirel_support.mjs';

const me = keypair();
const owner = keypair();
const ok = (event, accepted = true, message = '') => ['OK', event.id, accepted, message];

const cases = [
  {
    name: 'messages before the acknowledgement reach the session in arrival order',
    authAnswer: (conn, event) => [
      ['EVENT', 's', { ...event, kind: 1 }],
      ['EOSE', 's'],
      ['NOTICE', 'hello'],
      ['CLOSED', 's', 'why'],
      ['OK', 'f'.repeat(64), true, 'foreign'],
      ok(event),
    ],
    buffered: (frames) => frames.map((f) => f[0]).join(',') === 'EVENT,EOSE,NOTICE,CLOSED,OK',
  },
  {
    name: 'an acknowledgement in upper-case hex is buffered; the right one ends the step',
    authAnswer: (conn, event) => [['OK', event.id.toUpperCase(), true, ''], ok(event)],
    buffered: (frames) => frames.length === 1 && frames[0][1] === frames[0][1].toUpperCase(),
  },
  {
    name: 'a refused acknowledgement with an empty text',
    authAnswer: (conn, event) => [ok(event, false, '')],
    error: 'relay initial authentication rejected',
  },
  {
    name: '32 counted messages and the acknowledgement succeed',
    authAnswer: (conn, event) => [...Array.from({ length: 31 }, (_, i) => ['NOTICE', `n${i}`]), ok(event)],
    buffered: (frames) => frames.length === 31,
  },
  {
    name: 'a 33rd counted message fails',
    authAnswer: (conn, event) => [...Array.from({ length: 32 }, (_, i) => ['NOTICE', `n${i}`]), ok(event)],
    error: 'relay initial authentication buffer exceeded',
  },
  {
    name: 'more than 262144 counted bytes fail',
    authAnswer: (conn, event) => [...Array.from({ length: 3 }, () => ['NOTICE', 'x'.repeat(100000)]), ok(event)],
    error: 'relay initial authentication buffer exceeded',
  },
  {
    name: 'a challenge of exactly 1024 bytes is answered',
    challengeText: () => 'c'.repeat(1024),
    buffered: (frames) => frames.length === 0,
  },
  {
    name: 'a challenge of 1025 bytes fails',
    challengeText: () => 'c'.repeat(1025),
    error: 'relay challenge exceeds limit',
  },
  {
    name: 'no challenge: the deadline',
    challenge: false,
    error: 'relay initial authentication deadline elapsed',
  },
  {
    name: 'a second challenge is answered; only its acknowledgement counts and the first is buffered',
    authAnswer: (conn, event) => {
      conn.answers = (conn.answers ?? 0) + 1;
      if (conn.answers === 1) {
        conn.first = event;
        conn.challenge = 'second';
        return [['AUTH', 'second']];
      }
      return [ok(conn.first), ok(event)];
    },
    buffered: (frames, relay) =>
      frames.length === 1 && frames[0][0] === 'OK' && frames[0][1] === relay.connections[0].first.id &&
      relay.connections[0].authEvents.length === 2,
  },
];

test('connect_initial keeps early messages within its limits and fails with its texts', async () => {
  for (const c of cases) {
    const relay = await startFakeMirelRelay();
    if (c.authAnswer) relay.script.authAnswer = c.authAnswer;
    if (c.challengeText) relay.script.challengeText = c.challengeText;
    if (c.challenge === false) relay.script.challenge = false;
    const probe = new Probe([], probeEnv({
      MIREL_PRIVATE_KEY: me.skHex,
      MIREL_RELAY_URL: relay.wsUrl,
      VRELL_ACP_TEST_DURATIONS: 'mirel_initial_auth=1000',
    }));
    try {
      const answer = await probe.call({ op: 'connect_initial' });
      if (c.error) {
        assert.ok((answer.error ?? '').startsWith(c.error), `${c.name}: ${JSON.stringify(answer).slice(0, 300)}`);
      } else {
        assert.ok(answer.buffered, `${c.name}: ${JSON.stringify(answer).slice(0, 300)}`);
        assert.ok(c.buffered(answer.buffered, relay), `${c.name}: ${JSON.stringify(answer.buffered).slice(0, 300)}`);
        assert.ok(relay.connections[0].authEvents.every((a) => a.valid), c.name);
      }
    } finally {
      await probe.close();
      await relay.close();
    }
  }
});

test('the authentication event names the relay URL as configured and carries the attestation tag', async () => {
  const relay = await startFakeMirelRelay();
  const tag = attestation(owner, me.pk);
  const probe = new Probe([], probeEnv({ MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: relay.wsUrl.slice(0, -1), MIREL_AUTH_TAG: tag }));
  try {
    const answer = await probe.call({ op: 'connect_initial' });
    assert.deepEqual(answer.buffered, []);
    const { event, valid } = relay.connections[0].authEvents[0];
    assert.ok(valid);
    assert.deepEqual(event.tags, [['challenge', 'challenge-0'], ['relay', relay.wsUrl], JSON.parse(tag)]);
    assert.equal(event.kind, 22242);
    assert.equal(event.content, '');
    const frame = relay.inFrames(0)[0];
    assert.equal(frame, JSON.stringify(['AUTH', event]));
  } finally {
    await probe.close();
    await relay.close();
  }
});

test('a late challenge still has the whole deadline from its arrival', async () => {
  const relay = await startFakeMirelRelay();
  relay.script.challenge = false;
  relay.on('connection', (conn) =>
    setTimeout(() => {
      conn.challenge = 'late';
      relay.send(conn, ['AUTH', 'late']);
    }, 700),
  );
  relay.script.authAnswer = (conn, event) => {
    setTimeout(() => relay.send(conn, ok(event)), 700);
    return [];
  };
  const probe = new Probe([], probeEnv({
    MIREL_PRIVATE_KEY: me.skHex,
    MIREL_RELAY_URL: relay.wsUrl,
    VRELL_ACP_TEST_DURATIONS: 'mirel_initial_auth=1000',
  }));
  try {
    const answer = await probe.call({ op: 'connect_initial' });
    assert.deepEqual(answer.buffered, [], JSON.stringify(answer));
  } finally {
    await probe.close();
    await relay.close();
  }
});

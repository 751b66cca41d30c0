// Admission of channel events (relay::admit) against the fake mirel relay: respond-to policies,
// owners and siblings attested in node, restricted and direct-message channels, workflow
// messages, thread roots and replies to the identity.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';
import { Probe, attestation, keypair, probeEnv, sign } from './mirel_support.mjs';

const me = keypair();
const owner = keypair();
const otherOwner = keypair();
const sibling = keypair();
const foreignSibling = keypair();
const stranger = keypair();
const C = randomUUID();

const reply = (id) => ['e', id, '', 'reply'];
const root = (id) => ['e', id, '', 'root'];

test('admission follows the respond-to policy, the owner and attested siblings, workflows and threads', async () => {
  const relay = await startFakeMirelRelay();
  const probes = new Map();
  const probeFor = (config) => {
    const key = JSON.stringify(config);
    if (!probes.has(key)) {
      const args = ['--respond-to', config.respondTo ?? 'owner-only'];
      if (config.allowlist) args.push('--respond-to-allowlist', config.allowlist.join(','));
      const env = { MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: relay.wsUrl };
      if (config.owner !== false) env.MIREL_ACP_AGENT_OWNER = owner.pk;
      probes.set(key, new Probe(args, probeEnv(env)));
    }
    return probes.get(key);
  };
  try {
    relay.store(sign(sibling, { kind: 0, content: '{}', tags: [['name', 's'], ['auth', 'broken'], JSON.parse(attestation(owner, sibling.pk))] }));
    relay.store(sign(foreignSibling, { kind: 0, content: '{}', tags: [JSON.parse(attestation(otherOwner, foreignSibling.pk))] }));
    const mine = relay.store(sign(me, { kind: 9, content: 'mine', tags: [['h', C]] }));
    const theirs = relay.store(sign(stranger, { kind: 9, content: 'theirs', tags: [['h', C], root(mine.id), reply(mine.id)] }));
    const workflow = (tags) =>
      relay.sign({ kind: 9, content: 'run', tags: [['h', C], ['mirel:workflow', 'true'], ['mirel:workflow-owner', owner.pk], ...tags] });
    const mention = ['p', me.pk];
    const profileQuery = (pk) => ({ kinds: [0], authors: [pk], limit: 1 });

    const cases = [
      { name: 'owner in a public channel: no query', event: sign(owner, { kind: 9, tags: [['h', C], mention] }), input: { author: owner.pk, mentioned: true }, queries: [] },
      { name: 'another key without attestation', event: sign(stranger, { kind: 9, tags: [['h', C], mention] }), none: true, queries: [profileQuery(stranger.pk)] },
      { name: 'sibling attested by the owner', event: sign(sibling, { kind: 9, tags: [['h', C], mention] }), input: { author: sibling.pk, mentioned: true }, queries: [profileQuery(sibling.pk)] },
      { name: 'sibling attested by another owner', event: sign(foreignSibling, { kind: 9, tags: [['h', C]] }), none: true, queries: [profileQuery(foreignSibling.pk)] },
      { name: 'anyone in a public channel', config: { respondTo: 'anyone' }, event: sign(stranger, { kind: 9, tags: [['h', C]] }), input: { author: stranger.pk, mentioned: false }, queries: [] },
      { name: 'anyone in a restricted channel: stranger', config: { respondTo: 'anyone' }, restricted: true, event: sign(stranger, { kind: 9, tags: [['h', C]] }), none: true, queries: [profileQuery(stranger.pk)] },
      { name: 'anyone in a restricted channel: sibling', config: { respondTo: 'anyone' }, restricted: true, event: sign(sibling, { kind: 9, tags: [['h', C]] }), input: { author: sibling.pk }, queries: [profileQuery(sibling.pk)] },
      { name: 'allow-list hit', config: { respondTo: 'allowlist', allowlist: [stranger.pk] }, event: sign(stranger, { kind: 9, tags: [['h', C]] }), input: { author: stranger.pk }, queries: [] },
      { name: 'allow-list miss falls to the owner rule', config: { respondTo: 'allowlist', allowlist: [stranger.pk] }, event: sign(foreignSibling, { kind: 9, tags: [['h', C]] }), none: true, queries: [profileQuery(foreignSibling.pk)] },
      { name: 'nobody', config: { respondTo: 'nobody' }, event: sign(owner, { kind: 9, tags: [['h', C], mention] }), none: true, queries: [] },
      { name: 'no owner configured', config: { owner: false }, event: sign(stranger, { kind: 9, tags: [['h', C]] }), none: true, queries: [] },
      { name: 'own event', event: sign(me, { kind: 9, tags: [['h', C]] }), none: true, queries: [] },
      { name: 'kind 1', event: sign(owner, { kind: 1, tags: [['h', C]] }), none: true, queries: [] },
      { name: 'kind 40007', event: sign(owner, { kind: 40007, tags: [['h', C]] }), input: {}, queries: [] },
      { name: 'workflow naming the identity', event: workflow([['mirel:workflow-mention', me.pk]]), input: { author: owner.pk, mentioned: true }, queries: [] },
      { name: 'workflow owner in upper case', event: relay.sign({ kind: 9, tags: [['h', C], ['mirel:workflow', 'true'], ['mirel:workflow-owner', owner.pk.toUpperCase()], ['mirel:workflow-mention', me.pk]] }), none: true, queries: [profileQuery(relay.pk)] },
      { name: 'workflow owner tag of three', event: relay.sign({ kind: 9, tags: [['h', C], ['mirel:workflow', 'true'], ['mirel:workflow-owner', owner.pk, 'x'], ['mirel:workflow-mention', me.pk]] }), none: true, queries: [profileQuery(relay.pk)] },
      { name: 'workflow owner twice', event: workflow([['mirel:workflow-owner', owner.pk], ['mirel:workflow-mention', me.pk]]), none: true, queries: [profileQuery(relay.pk)] },
      { name: 'workflow mentioning twice', event: workflow([['mirel:workflow-mention', me.pk], ['mirel:workflow-mention', me.pk]]), none: true, queries: [profileQuery(relay.pk)] },
      { name: 'workflow not naming the identity', event: workflow([['mirel:workflow-mention', stranger.pk]]), none: true, queries: [profileQuery(relay.pk)] },
      { name: 'reply to the identity in its thread', event: sign(owner, { kind: 9, tags: [['h', C], reply(mine.id)] }), input: { replied: true, mentioned: false, root: mine.id }, queries: [{ ids: [mine.id], kinds: [9], '#h': [C], limit: 1 }] },
      { name: 'thread of the identity, answering another user', event: sign(owner, { kind: 9, tags: [['h', C], root(mine.id), reply(theirs.id)] }), input: { replied: false, root: mine.id }, queries: [{ ids: [theirs.id], kinds: [9], '#h': [C], limit: 1 }] },
      { name: 'direct-message channel: bare conversation, no reply query', dm: true, restricted: true, event: sign(owner, { kind: 9, tags: [['h', C], reply(mine.id)] }), input: { dm: true, replied: false, conversation: C, root: mine.id }, queries: [] },
      { name: 'forged event', event: { ...sign(owner, { kind: 9, tags: [['h', C]] }), content: 'changed' }, error: /^invalid event id/, queries: [] },
    ];

    for (const c of cases) {
      const probe = probeFor(c.config ?? {});
      const before = relay.queries.length;
      const answer = await probe.call({
        op: 'admit', event: c.event, channel: C, relay_key: relay.pk, dm: Boolean(c.dm), restricted: Boolean(c.restricted),
      });
      const queries = relay.queries.slice(before).map((q) => q.filter);
      assert.deepEqual(queries, c.queries, `${c.name}: queries`);
      if (c.error) {
        assert.match(answer.error ?? '', c.error, c.name);
        continue;
      }
      if (c.none) {
        assert.ok(answer.none, `${c.name}: ${JSON.stringify(answer)}`);
        continue;
      }
      const input = answer.input;
      assert.ok(input, `${c.name}: ${JSON.stringify(answer)}`);
      const rootId = c.input.root ?? c.event.id;
      const expected = {
        author: c.event.pubkey,
        mentioned: false,
        replied: false,
        dm: false,
        root: rootId,
        conversation: `${C}:${rootId}`,
        channel: C,
        ...c.input,
      };
      for (const [k, v] of Object.entries(expected)) assert.equal(input[k], v, `${c.name}: ${k}`);
      assert.equal(input.event.id, c.event.id);
      assert.equal(input.external_url, JSON.stringify([relay.wsUrl, me.pk, expected.conversation]));
    }
  } finally {
    for (const p of probes.values()) await p.close();
    await relay.close();
  }
});

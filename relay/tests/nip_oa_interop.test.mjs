// Owner attestation tags signed by @noble/curves' Schnorr verify in our code and yield the owner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { schnorr } from '@noble/curves/secp256k1.js';

const tool = path.join(process.env.VRELL_BIN_DIR, 'nostr_tool');
const hex = (bytes) => Buffer.from(bytes).toString('hex');

function run(requests) {
  const input = requests.map((r) => JSON.stringify(r)).join('\n') + '\n';
  const r = spawnSync(tool, [], { input, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
}

function attest(ownerSecret, agentPubkey, conditions) {
  const digest = createHash('sha256').update(`nostr:agent-auth:${agentPubkey}:${conditions}`, 'utf8').digest();
  const sig = schnorr.sign(digest, ownerSecret);
  return ['auth', hex(schnorr.getPublicKey(ownerSecret)), conditions, hex(sig)];
}

test('tags signed with noble verify and yield the owner; changes fail at the signature', () => {
  const owner = schnorr.utils.randomSecretKey();
  const agent = hex(schnorr.getPublicKey(schnorr.utils.randomSecretKey()));
  const stranger = hex(schnorr.getPublicKey(schnorr.utils.randomSecretKey()));
  const conditionSets = ['', 'kind=9', 'kind=0&created_at>1700000000&created_at<4294967295', 'kind=65535&kind=1'];
  const tags = conditionSets.map((c) => attest(owner, agent, c));

  const good = run(tags.map((tag) => ({ op: 'oa', tag: JSON.stringify(tag), agent })));
  for (const answer of good) assert.deepEqual(answer, { owner: hex(schnorr.getPublicKey(owner)) });

  const changed = [...tags[1]];
  changed[2] = 'kind=1';
  const selfTag = attest(owner, hex(schnorr.getPublicKey(owner)), 'kind=9');
  const [changedAnswer, strangerAnswer, selfAnswer] = run([
    { op: 'oa', tag: JSON.stringify(changed), agent },
    { op: 'oa', tag: JSON.stringify(tags[1]), agent: stranger },
    { op: 'oa', tag: JSON.stringify(selfTag), agent: hex(schnorr.getPublicKey(owner)) },
  ]);
  assert.equal(changedAnswer.error, 'invalid input: signature verification failed: signature failed verification');
  assert.equal(strangerAnswer.error, 'invalid input: signature verification failed: signature failed verification');
  assert.equal(selfAnswer.error, 'invalid input: owner and agent pubkeys must differ (self-attestation rejected)');
});

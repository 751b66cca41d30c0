// The relay identity against independent peers: the three events, the attestations, the agent
// key's nsec, the NIP-98 enrolment records and the sealed bindings checked with nostr-tools and
// @noble/curves; NIP-44 both ways; relay URL acceptance against Node's own URL parser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { generateSecretKey, getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip44 from 'nostr-tools/nip44';
import * as nip98 from 'nostr-tools/nip98';
import { schnorr } from '@noble/curves/secp256k1.js';

const tool = path.join(process.env.VRELL_BIN_DIR, 'mirel_identity_tool');
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

// The accepted relay hosts, read from their one table.
const configHeader = fs.readFileSync(path.join(process.env.VRELL_SOURCE_DIR, 'sdk/config/config.hpp'), 'utf8');
const hosts = [...configHeader.match(/kMirelRelayHosts\[\] = \{([^}]*)\}/)[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
assert.equal(hosts.length, 3);

// One long-lived tool process: one request per line, one answer per line.
function startTool() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirel-peers-'));
  const child = spawn(tool, [dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()(JSON.parse(line)));
  const call = (request) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(JSON.stringify(request) + '\n');
    });
  const ok = async (request) => {
    const answer = await call(request);
    assert.ok('ok' in answer, `${JSON.stringify(request)} -> ${JSON.stringify(answer)}`);
    return answer.ok;
  };
  const close = () => {
    child.stdin.end();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { dir, call, ok, close };
}

test('what prepare and request make verifies with nostr-tools and @noble/curves', async () => {
  const t = startTool();
  try {
    const ownerSk = generateSecretKey();
    const ownerPk = getPublicKey(ownerSk);
    const status = await t.ok({ dispatch: { kind: 'import', nsec: nip19.nsecEncode(ownerSk) } });
    assert.deepEqual(status, { supported: true, public_key: ownerPk, status: 'ready' });
    const ticket = await t.ok({ dispatch: { kind: 'begin', context: 'c'.repeat(64) } });
    const scope = 'd'.repeat(64);
    const relay = `wss://${hosts[0]}`;
    const settings = await t.ok({
      dispatch: { kind: 'prepare', ticket, scope, name: 'Röbot', relay, original: { env: { A: '1' } } },
    });
    assert.deepEqual(Object.keys(settings), ['privateKeyNsec', 'relayUrl', 'authTag', 'respondTo']);
    assert.equal(settings.relayUrl, relay);
    assert.equal(settings.respondTo, 'owner-only');

    // The nsec decodes to the key in the keychain.
    const stored = await t.ok({ keychain: `agent/${scope}` });
    assert.match(stored, /^[0-9a-f]{64}$/);
    const decoded = nip19.decode(settings.privateKeyNsec);
    assert.equal(decoded.type, 'nsec');
    assert.equal(hex(decoded.data), stored);
    const agentSk = Uint8Array.from(Buffer.from(stored, 'hex'));
    const agentPk = getPublicKey(agentSk);

    // The attestation: ["auth", owner, "", sig over sha256("nostr:agent-auth:<agent>:")].
    const tag = JSON.parse(settings.authTag);
    assert.deepEqual(tag.slice(0, 3), ['auth', ownerPk, '']);
    const digest = Buffer.from(sha256(`nostr:agent-auth:${agentPk}:`), 'hex');
    assert.equal(schnorr.verify(Buffer.from(tag[3], 'hex'), digest, Buffer.from(ownerPk, 'hex')), true);

    // The sealed binding opens with nostr-tools under the agent's self conversation key.
    const documentText = await t.ok({ document: true });
    const document = JSON.parse(documentText);
    const conversation = nip44.v2.utils.getConversationKey(agentSk, agentPk);
    const binding = JSON.parse(nip44.v2.decrypt(document.bindings[scope], conversation));
    assert.deepEqual(Object.keys(binding), ['owner', 'relay', 'original', 'applied', 'events', 'auth_tag', 'pending', 'desired_enabled']);
    assert.equal(binding.auth_tag, settings.authTag);
    const [profile, registration, enrollment] = binding.events;
    for (const event of binding.events) {
      assert.equal(getEventHash(event), event.id);
      assert.equal(verifyEvent({ ...event }), true);
    }
    assert.equal(profile.kind, 0);
    assert.equal(profile.pubkey, agentPk);
    assert.equal(profile.content, JSON.stringify({ display_name: 'Röbot', name: 'Röbot' }));
    assert.deepEqual(profile.tags, [tag]);
    assert.equal(registration.kind, 30177);
    assert.equal(registration.pubkey, ownerPk);
    assert.equal(registration.content, JSON.stringify({ name: 'Röbot', parallelism: 1, respond_to: 'owner-only' }));
    assert.deepEqual(registration.tags, [['d', agentPk]]);
    assert.equal(enrollment.kind, 41010);
    assert.equal(enrollment.pubkey, agentPk);
    assert.equal(enrollment.content, '');
    assert.deepEqual(enrollment.tags, [['p', ownerPk], tag]);

    // Each enrolment record: NIP-98 over the intake URL, the payload hash of the body, the delegation.
    for (const index of [0, 1, 2]) {
      const record = await t.ok({ dispatch: { kind: 'request', ticket, scope, index, relay } });
      assert.deepEqual(Object.keys(record), ['url', 'body', 'event_id', 'authorization', 'delegation']);
      assert.equal(record.url, `https://${hosts[0]}/events`);
      assert.equal(record.body, JSON.stringify(binding.events[index]));
      assert.equal(record.event_id, binding.events[index].id);
      assert.equal(await nip98.validateToken(record.authorization, record.url, 'POST'), true);
      const auth = await nip98.unpackEventFromToken(record.authorization);
      assert.equal(verifyEvent({ ...auth }), true);
      assert.equal(auth.kind, 27235);
      assert.deepEqual(auth.tags.map((t) => t[0]), ['u', 'method', 'payload', 'nonce']);
      assert.equal(auth.tags[2][1], sha256(record.body));
      assert.equal(nip98.validateEventPayloadTag(auth, JSON.parse(record.body)), true);
      assert.equal(auth.pubkey, index === 1 ? ownerPk : agentPk);
      assert.equal(record.delegation, index === 1 ? null : settings.authTag);
    }

    // A binding sealed by nostr-tools opens in C++.
    const changed = { ...binding, original: { from: 'node' }, pending: false, desired_enabled: false };
    document.bindings[scope] = nip44.v2.encrypt(JSON.stringify(changed), conversation);
    fs.writeFileSync(path.join(t.dir, 'mirel.json'), JSON.stringify(document));
    const record = await t.ok({ dispatch: { kind: 'agent', ticket, scope } });
    assert.deepEqual(record, {
      owner_public_key: ownerPk, relay, pending: false, desired_enabled: false, original: { from: 'node' }, applied: null,
    });
  } finally {
    t.close();
  }
});

test('NIP-44 version 2 both ways with nostr-tools', async () => {
  const t = startTool();
  try {
    for (const size of [1, 31, 32, 33, 1000, 65408, 65535]) {
      const a = generateSecretKey();
      const b = generateSecretKey();
      const text = 'é'.repeat(Math.floor(size / 2)) + 'x'.repeat(size % 2);
      const sealed = await t.ok({ seal: { secret: hex(a), peer: getPublicKey(b), text } });
      assert.equal(nip44.v2.decrypt(sealed, nip44.v2.utils.getConversationKey(b, getPublicKey(a))), text);
      const theirs = nip44.v2.encrypt(text, nip44.v2.utils.getConversationKey(b, getPublicKey(a)));
      assert.equal(await t.ok({ open: { secret: hex(a), peer: getPublicKey(b), text: theirs } }), text);
    }
    // A payload from the other key pair fails its MAC.
    const a = generateSecretKey();
    const other = nip44.v2.encrypt('hi', nip44.v2.utils.getConversationKey(generateSecretKey(), getPublicKey(a)));
    assert.deepEqual(await t.call({ open: { secret: hex(a), peer: getPublicKey(generateSecretKey()), text: other } }),
      { err: 'invalid MAC' });
  } finally {
    t.close();
  }
});

// The acceptance rule written over Node's URL: the oracle for normalisation.
function expected(text) {
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    return { err: 'invalid-relay' };
  }
  const bare = !text.trim().includes('?') && !text.trim().includes('#');
  const ok = url.protocol === 'wss:' && url.username === '' && url.password === '' && url.port === '' && bare &&
    url.search === '' && url.hash === '' && url.pathname === '/' && hosts.includes(url.hostname);
  return ok ? { ok: `wss://${url.host}` } : { err: 'unsupported-relay' };
}

test('relay URL acceptance agrees with Node URL', async () => {
  const t = startTool();
  try {
    const cases = [];
    for (const host of hosts) {
      cases.push(`wss://${host}`, `wss://${host.toUpperCase()}`, `wss://${host}:443`, `wss://${host}/`,
        ` \twss://${host}/\n`, `wss://${host}/relay`, `wss://${host}:8443`, `ws://${host}`, `https://${host}`,
        `wss://user@${host}`, `wss://user:pw@${host}`, `wss://:pw@${host}`, `wss://${host}?`, `wss://${host}#`,
        `wss://${host}/?a=1`, `wss://${host}//`, `wss://${host}/./`, `wss://${host}/%2e`, `wss://${host}.`,
        `WSS://${host}:0443/`);
    }
    cases.push('wss://example.com', 'not a url', '', 'wss://', 'wss://[::1]', 'wss://127.0.0.1', 'relay.example');
    for (const text of cases) {
      assert.deepEqual(await t.call({ relay: text }), expected(text), JSON.stringify(text));
    }
  } finally {
    t.close();
  }
});

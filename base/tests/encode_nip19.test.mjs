// Our bech32 against nostr-tools' NIP-19 encoder and decoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import * as nip19 from 'nostr-tools/nip19';

const tool = path.join(process.env.VRELL_BIN_DIR, 'encode_tool');

function run(...args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  return { status: r.status, out: r.stdout.trim(), err: r.stderr.trim() };
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('nsec and npub round trip both ways', () => {
  for (let i = 0; i < 8; i++) {
    const key = randomBytes(32);
    const nsec = nip19.nsecEncode(key);
    const npub = nip19.npubEncode(hex(key));

    assert.equal(run('encode', 'nsec', hex(key)).out, nsec);
    assert.equal(run('encode', 'npub', hex(key)).out, npub);

    assert.equal(run('decode', nsec).out, `nsec ${hex(key)}`);
    assert.equal(run('decode', npub).out, `npub ${hex(key)}`);

    const back = nip19.decode(run('encode', 'npub', hex(key)).out);
    assert.equal(back.type, 'npub');
    assert.equal(back.data, hex(key));
  }
});

test('long entities pass only with a raised limit', () => {
  const pubkey = hex(randomBytes(32));
  const nprofile = nip19.nprofileEncode({ pubkey, relays: ['wss://relay.example.com', 'wss://another.example.org'] });
  assert.ok(nprofile.length > 90);

  const refused = run('decode', nprofile);
  assert.equal(refused.status, 1);
  assert.match(refused.err, /^error: /);

  const decoded = run('decode', nprofile, '5000');
  assert.equal(decoded.status, 0, decoded.err);
  const [hrp, payload] = decoded.out.split(' ');
  assert.equal(hrp, 'nprofile');
  assert.equal(run('encode', 'nprofile', payload, '5000').out, nprofile);
  assert.equal(nip19.decode(run('encode', 'nprofile', payload, '5000').out).data.pubkey, pubkey);
});

test('a corrupted checksum is refused', () => {
  const npub = nip19.npubEncode(hex(randomBytes(32)));
  const last = npub.at(-1) === 'q' ? 'p' : 'q';
  const bad = npub.slice(0, -1) + last;
  assert.throws(() => nip19.decode(bad));
  assert.equal(run('decode', bad).status, 1);
});

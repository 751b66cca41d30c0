// Our events against nostr-tools: what we sign verifies there with the same id, what it signs we
// accept, and tampering fails with our texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { finalizeEvent, generateSecretKey, getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';

const tool = path.join(process.env.VRELL_BIN_DIR, 'nostr_tool');
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// One request per line in, one answer per line out.
function run(requests) {
  const input = requests.map((r) => JSON.stringify(r)).join('\n') + '\n';
  const r = spawnSync(tool, [], { input, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.trimEnd().split('\n');
  assert.equal(lines.length, requests.length);
  return lines.map((l) => JSON.parse(l));
}

const controls = Array.from({ length: 32 }, (_, i) => String.fromCharCode(i)).join('');
const corpus = [
  '',
  'plain text',
  controls,
  '\u007f del',
  'line\u2028separator\u2029paragraph',
  'quotes " and \\ backslashes \\" /slash',
  'non-BMP \u{1F600}\u{1F9D1}\u200D\u{1F680} and \u00e9\u4e2d',
  '</script>\ufeff\ufffd',
  'x'.repeat(65536),
  '\u{10FFFF}'.repeat(3),
];

test('events we sign verify in nostr-tools with the same id', () => {
  const sk = generateSecretKey();
  const requests = corpus.map((content, i) => ({
    op: 'sign',
    key: hex(sk),
    kind: i === 0 ? 0 : 9,
    created_at: 1700000000 + i,
    tags: [['h', content], ['e', 'a'.repeat(64), '', 'reply'], [controls, '\u2028', '"\\'], ['x']],
    content,
  }));
  requests.push({ op: 'sign', key: hex(sk), kind: 65535, created_at: 0, tags: [], content: 'edge' });
  const answers = run(requests);
  for (const [i, answer] of answers.entries()) {
    assert.ok(answer.event, JSON.stringify(answer));
    const event = answer.event;
    assert.deepEqual(Object.keys(event), ['id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig']);
    assert.equal(event.pubkey, getPublicKey(sk));
    assert.equal(getEventHash(event), event.id, `case ${i}`);
    assert.equal(verifyEvent({ ...event }), true, `case ${i}`);
    assert.equal(event.content, requests[i].content);
  }
});

test('events nostr-tools signs pass our verification; tampering fails with our texts', () => {
  const sk = generateSecretKey();
  const other = generateSecretKey();
  const events = corpus.map((content, i) =>
    finalizeEvent({ kind: 1, created_at: 1700000000 + i, tags: [['t', content], ['p', getPublicKey(other)]], content }, sk));
  const answers = run(events.map((event) => ({ op: 'verify', event })));
  for (const answer of answers) assert.deepEqual(answer, { ok: true });

  const original = events[1];
  const changed = { ...original, content: original.content + '!' };
  const byOther = finalizeEvent({ kind: original.kind, created_at: original.created_at, tags: original.tags, content: original.content }, other);
  const forged = { ...original, sig: byOther.sig };
  const [changedAnswer, forgedAnswer] = run([
    { op: 'verify', event: changed },
    { op: 'verify', event: forged },
  ]);
  assert.equal(changedAnswer.error, `invalid event id: computed ${getEventHash(changed)}, got ${original.id}`);
  assert.equal(forgedAnswer.error, 'invalid schnorr signature');
});

test('nsec keys from nip19 load to the same public key', () => {
  const keys = Array.from({ length: 8 }, () => generateSecretKey());
  const answers = run(keys.flatMap((sk) => [
    { op: 'pubkey', key: nip19.nsecEncode(sk) },
    { op: 'pubkey', key: hex(sk).toUpperCase() },
  ]));
  keys.forEach((sk, i) => {
    assert.equal(answers[2 * i].pubkey, getPublicKey(sk));
    assert.equal(answers[2 * i + 1].pubkey, getPublicKey(sk));
  });
});

test('relay authorities follow Node URL host and port', () => {
  const normalize = (host) => {
    let h = host.trim().toLowerCase();
    if (h.length >= 4 && h.endsWith(':443')) h = h.slice(0, -4);
    else if (h.length >= 3 && h.endsWith(':80')) h = h.slice(0, -3);
    if (h.endsWith('.')) h = h.slice(0, -1);
    return h;
  };
  const urls = [
    'wss://Relay.Example.COM:443/path', 'wss://relay.example.com:8443', 'ws://relay.example.com:443',
    'ws://relay.example.com:80', 'wss://[2001:DB8::0:1]:9000/', 'wss://[::ffff:192.168.0.1]/',
    'wss://0x7f.1/', 'ws://127.0.0.1:7777', 'wss://relay.example.com./', 'https://a.b:443/',
    'wss://xn--bcher-kva.example/', 'wss://user:pw@relay.example.com:444/',
  ];
  const answers = run(urls.map((url) => ({ op: 'authority', url })));
  urls.forEach((url, i) => assert.equal(answers[i].authority, normalize(new URL(url).host), url));
  const [bad] = run([{ op: 'authority', url: 'no url here' }]);
  assert.equal(bad.authority, '');
});

test('authentication events verify in nostr-tools with the relay tag Node URL gives', () => {
  const sk = generateSecretKey();
  const extra = ['auth', 'a'.repeat(64), 'kind=9&created_at<4294967295', 'b'.repeat(128)];
  const urls = [
    'wss://relay.example.com', 'wss://relay.example.com/', 'WSS://Relay.EXAMPLE.com:443',
    'ws://127.0.0.1:7777//', 'wss://relay.example.com/a/b/', 'wss://relay.example.com/a/b',
    'ws://[::1]:8080', 'wss://relay.example.com/%7e?q=1', 'wss://relay.example.com:443/./x/../',
  ];
  const requests = urls.flatMap((url, i) => [
    { op: 'auth', key: nip19.nsecEncode(sk), challenge: `challenge-${i}-\u2028"`, url },
    { op: 'auth', key: hex(sk), challenge: 'c', url, extra },
  ]);
  const answers = run(requests);
  urls.forEach((url, i) => {
    const href = new URL(url).href;
    const relayTag = url.endsWith('/') ? href : href.replace(/\/+$/, '');
    const plain = answers[2 * i].event;
    const withExtra = answers[2 * i + 1].event;
    assert.ok(plain && withExtra, JSON.stringify(answers[2 * i]));
    for (const event of [plain, withExtra]) {
      assert.equal(event.kind, 22242);
      assert.equal(event.content, '');
      assert.equal(event.pubkey, getPublicKey(sk));
      assert.ok(Math.abs(event.created_at - Date.now() / 1000) < 600);
      assert.equal(verifyEvent({ ...event }), true, url);
    }
    assert.deepEqual(plain.tags, [['challenge', `challenge-${i}-\u2028"`], ['relay', relayTag]], url);
    assert.deepEqual(withExtra.tags, [['challenge', 'c'], ['relay', relayTag], extra], url);
  });
});

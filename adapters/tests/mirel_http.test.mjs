// The connector's HTTP side against the fake mirel relay: NIP-98 signed queries checked with
// nostr-tools, bounded answers, the relay key from the information document, Blossom uploads and
// downloads, and channel discovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { verifyEvent } from 'nostr-tools/pure';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';
import { Probe, attestation, keypair, now, probeEnv, sign } from './mirel_support.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

async function withProbe(fn, { env = {}, args = [], me = keypair() } = {}) {
  const relay = await startFakeMirelRelay();
  const probe = new Probe(
    args,
    probeEnv({ MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: relay.wsUrl, VRELL_LOG: 'vrell_acp=debug', ...env }),
  );
  try {
    await fn({ relay, probe, me });
  } finally {
    await probe.close();
    await relay.close();
  }
}

// An event list of exactly `size` bytes of JSON; ids and signatures are well formed but never checked.
function answerOfSize(size) {
  const event = { id: 'a'.repeat(64), pubkey: 'b'.repeat(64), created_at: 1, kind: 1, tags: [], content: '', sig: 'c'.repeat(128) };
  const empty = JSON.stringify([event]).length;
  event.content = 'x'.repeat(size - empty);
  const text = JSON.stringify([event]);
  assert.equal(text.length, size);
  return text;
}

test('signed queries carry a NIP-98 event nostr-tools accepts, the payload digest of the raw body and a fresh nonce', async () => {
  const owner = keypair();
  const me = keypair();
  const tag = attestation(owner, me.pk);
  await withProbe(
    async ({ relay, probe }) => {
      const stored = relay.store(sign(owner, { kind: 9, content: 'é "quoted"', tags: [['h', 'x']] }));
      const body = { kinds: [9], authors: [owner.pk], note: 'ünïcode' };
      const first = await probe.call({ op: 'query', body }, 'events');
      assert.deepEqual(first.events, [JSON.parse(JSON.stringify(stored))]);
      await probe.call({ op: 'query', body }, 'events');
      assert.equal(relay.queries.length, 2);
      const [a, b] = relay.queries;
      assert.ok(!a.rejected && !b.rejected);
      assert.equal(a.raw, JSON.stringify(body));
      const tagsA = Object.fromEntries(a.auth.tags.map((t) => [t[0], t[1]]));
      const tagsB = Object.fromEntries(b.auth.tags.map((t) => [t[0], t[1]]));
      assert.deepEqual(a.auth.tags.map((t) => t[0]), ['u', 'method', 'payload', 'nonce']);
      assert.equal(tagsA.u, `${relay.httpBase}query`);
      assert.equal(tagsA.method, 'POST');
      assert.equal(tagsA.payload, sha256(a.raw));
      assert.equal(tagsA.payload, tagsB.payload);
      assert.notEqual(tagsA.nonce, tagsB.nonce);
      assert.match(tagsA.nonce, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(a.auth.kind, 27235);
      assert.equal(a.auth.content, '');
      assert.ok(!a.auth.tags.some((t) => t[0] === 'auth'), 'no attestation inside the NIP-98 event');
      assert.equal(a.authTag, tag, 'the attestation travels as x-auth-tag');
      // The Authorization value never reaches a log record.
      const token = relay.http.find((h) => h.path === '/query').headers.authorization;
      assert.ok(!probe.logs.some((l) => l.includes(token.slice(6, 40))));
      assert.ok(probe.logs.some((l) => l.includes('Authorization: Nostr <redacted>')));
    },
    { me, env: { MIREL_AUTH_TAG: tag } },
  );
});

test('query answers are bounded, refused statuses are reported and redirects are not followed', async () => {
  await withProbe(async ({ relay, probe }) => {
    const cases = [
      { name: 'exactly the limit', answer: { body: answerOfSize(10_000_000) }, ok: true },
      { name: 'one byte over', answer: { body: answerOfSize(10_000_001) }, error: 'relay response exceeds size limit' },
      { name: 'one byte over, chunked', answer: { body: answerOfSize(10_000_001), chunked: true }, error: 'relay response exceeds size limit' },
      { name: 'exactly the limit, chunked', answer: { body: answerOfSize(10_000_000), chunked: true }, ok: true },
      { name: 'redirect', answer: { status: 302, body: '', headers: { location: `${relay.httpBase}elsewhere` } }, error: 'relay HTTP request failed (302)' },
      { name: 'server error', answer: { status: 500, body: 'no' }, error: 'relay HTTP request failed (500)' },
      { name: 'not JSON', answer: { body: 'nope' }, error: /^expected value|syntax|invalid/i },
    ];
    for (const c of cases) {
      relay.script.queryAnswer = () => c.answer;
      const answer = await probe.call({ op: 'query', body: { kinds: [1] } }, 'events', 60000);
      if (c.ok) assert.equal(answer.events?.length, 1, c.name);
      else if (c.error instanceof RegExp) assert.match(answer.error ?? '', c.error, c.name);
      else assert.equal(answer.error, c.error, c.name);
    }
    assert.ok(!relay.http.some((h) => h.path === '/elsewhere'), 'the redirect target is not requested');
  });
});

test('the relay key comes from the information document at the base or at "info"', async () => {
  const other = keypair();
  const cases = [
    { name: 'base', root: null, info: null, key: 'relay', paths: ['/'] },
    { name: 'base 404, info serves it', root: { status: 404, body: 'x' }, info: { body: JSON.stringify({ self: other.pk }) }, key: other.pk, paths: ['/', '/info'] },
    { name: 'self a number twice', root: { body: '{"self":1}' }, info: { body: '{"self":2}' }, error: 'relay did not provide a signing identity', paths: ['/', '/info'] },
    { name: 'not an object, then info', root: { body: '[1]' }, info: { body: JSON.stringify({ self: other.pk }) }, key: other.pk, paths: ['/', '/info'] },
    { name: 'self text but no key: at once', root: { body: '{"self":"zz"}' }, info: { body: JSON.stringify({ self: other.pk }) }, error: /hex/i, paths: ['/'] },
    { name: 'oversized document', root: { body: JSON.stringify({ self: other.pk, pad: 'x'.repeat(65536) }) }, error: 'relay response exceeds size limit', paths: ['/'] },
    { name: 'body not JSON', root: { body: 'nope' }, error: /./, paths: ['/'] },
  ];
  for (const c of cases) {
    await withProbe(async ({ relay, probe }) => {
      relay.script.infoRoot = c.root;
      relay.script.infoPath = c.info;
      const answer = await probe.call({ op: 'relay_key' }, 'key');
      if (c.key) assert.equal(answer.key, c.key === 'relay' ? relay.pk : c.key, c.name);
      else if (c.error instanceof RegExp) assert.match(answer.error ?? '', c.error, c.name);
      else assert.equal(answer.error, c.error, c.name);
      assert.deepEqual(relay.http.map((h) => h.path), c.paths, c.name);
      assert.ok(relay.http.every((h) => h.headers.accept === 'application/nostr+json'));
    });
  }
});

test('uploads carry a Blossom authorisation, fall back only after 404 or 405 and check the descriptor', async () => {
  const owner = keypair();
  const me = keypair();
  const tag = attestation(owner, me.pk);
  await withProbe(
    async ({ relay, probe }) => {
      const bytes = Buffer.from('not really a png');
      const digest = sha256(bytes);
      const upload = (mime = 'image/png') => probe.call({ op: 'upload', base64: bytes.toString('base64'), mime }, 'entry');

      const first = await upload();
      assert.deepEqual(first.entry, ['imeta', `url ${relay.httpBase}media/${digest}.png`, 'm image/png', `x ${digest}`, `size ${bytes.length}`]);
      const record = relay.uploads.at(-1);
      assert.equal(record.path, '/upload');
      assert.ok(!record.auth.error, record.auth.error);
      const auth = record.auth.event;
      assert.deepEqual(auth.tags.map((t) => t[0]), ['t', 'expiration', 'server', 'x']);
      assert.equal(auth.content, 'Upload file');
      assert.equal(auth.kind, 24242);
      assert.ok(Math.abs(Number(auth.tags[1][1]) - (now() + 60)) <= 2);
      assert.equal(auth.tags[2][1], `127.0.0.1:${relay.port}`);
      assert.equal(auth.tags[3][1], digest);
      assert.ok(!/[+/=]/.test(record.headers.authorization.slice(6)), 'URL-safe, unpadded');
      assert.equal(record.headers['x-sha-256'], digest);
      assert.equal(record.headers['x-auth-tag'], tag);
      assert.ok(!probe.logs.some((l) => l.includes(record.headers.authorization.slice(6, 40))));

      for (const status of [404, 405]) {
        relay.script.upload = (path) => (path === '/upload' ? status : null);
        const count = relay.uploads.length;
        assert.ok((await upload()).entry, `fallback after ${status}`);
        assert.deepEqual(relay.uploads.slice(count).map((u) => u.path), ['/upload', '/media/upload']);
      }
      relay.script.upload = (path) => (path === '/upload' ? 500 : null);
      let count = relay.uploads.length;
      assert.equal((await upload()).error, 'relay HTTP request failed (500)');
      assert.deepEqual(relay.uploads.slice(count).map((u) => u.path), ['/upload']);
      relay.script.upload = () => 404;
      assert.equal((await upload()).error, 'relay HTTP request failed (404)');
      relay.script.upload = null;

      const differs = 'upload descriptor differs from submitted payload';
      const descriptors = [
        [(d) => ({ ...d, sha256: d.sha256.toUpperCase() }), differs],
        [(d) => ({ ...d, size: String(d.size) }), differs],
        [(d) => ({ ...d, size: d.size + 1 }), differs],
        [(d) => ({ ...d, type: 'image/gif' }), differs],
        [({ url, ...d }) => d, 'upload descriptor lacks URL'],
        [(d) => ({ ...d, url: 7 }), 'upload descriptor lacks URL'],
        [(d) => ({ ...d, url: `http://127.0.0.2:${relay.port}/media/${d.sha256}.png` }), 'media must belong to configured relay without credentials or redirects'],
        [(d) => ({ ...d, url: `${relay.httpBase}media/${'0'.repeat(64)}.png` }), 'media URL is not a content-addressed relay reference'],
        [(d) => ({ ...d, extra: 'ignored' }), null],
      ];
      for (const [change, error] of descriptors) {
        relay.script.descriptor = change;
        const answer = await upload();
        if (error) assert.equal(answer.error, error, String(change));
        else assert.ok(answer.entry, String(change));
      }
      relay.script.descriptor = (d) => ({ ...d, pad: 'x'.repeat(65536) });
      assert.equal((await upload()).error, 'relay response exceeds size limit');
      relay.script.descriptor = null;

      // The download the chat bridge makes: "get" without a digest.
      const got = await probe.call({ op: 'download', url: `${relay.httpBase}media/${digest}.png`, sha256: digest }, 'size');
      assert.equal(got.size, bytes.length);
      const download = relay.downloads.at(-1);
      assert.ok(!download.auth.error, download.auth.error);
      assert.deepEqual(download.auth.event.tags.map((t) => t[0]), ['t', 'expiration', 'server']);
      assert.equal(download.auth.event.content, 'Get media');
      assert.equal(download.authTag, tag);
      // The digest compares byte for byte: spelt in the other letter case it names nothing stored,
      // and nothing is fetched.
      const fetched = relay.downloads.length;
      const upper = await probe.call({ op: 'download', url: `${relay.httpBase}media/${digest}.png`, sha256: digest.toUpperCase() }, 'size');
      assert.equal(upper.error, 'media URL is not a content-addressed relay reference');
      const mixed = await probe.call({ op: 'download', url: `${relay.httpBase}media/${digest.toUpperCase()}.png`, sha256: digest }, 'size');
      assert.equal(mixed.error, 'media URL is not a content-addressed relay reference');
      assert.equal(relay.downloads.length, fetched);
      const other = await probe.call({ op: 'download', url: `${relay.httpBase}media/${'A'.repeat(64)}.png`, sha256: digest }, 'size');
      assert.equal(other.error, 'media URL is not a content-addressed relay reference');
    },
    { me, env: { MIREL_AUTH_TAG: tag } },
  );
});

test('a file becomes a signed message in the thread of its input after its upload; types other than zip, pdf and octet-stream pass the media rules first', async () => {
  await withProbe(async ({ relay, probe, me }) => {
    const owner = keypair();
    const channel = randomUUID();
    const root = sha256('root');
    const parent = sha256('parent');
    const input = { channel, root, parent, author: owner.pk };
    const attach = (fields) => probe.call({ op: 'attachment', ...input, name: 'f', ...fields }, 'event');
    const cases = [
      { name: 'an empty pdf goes up unchecked', mime: 'application/pdf', size: 0, uploaded: true },
      { name: 'an empty zip goes up unchecked', mime: 'application/zip', size: 0, uploaded: true },
      { name: 'octet-stream at the limit', mime: 'application/octet-stream', size: 7496928, uploaded: true },
      { name: 'a png passes the media rules', mime: 'image/png', size: 10, uploaded: true },
      { name: 'an empty png is refused by the media rules', mime: 'image/png', size: 0, error: 'empty or oversized media (native pipe limit)' },
      { name: 'pdf in other letter case is not passed through', mime: 'Application/PDF', size: 3, error: 'unsupported Mirel media MIME' },
      { name: 'a text file is not media', mime: 'text/plain', size: 3, error: 'unsupported Mirel media MIME' },
      { name: 'one byte over the limit', mime: 'application/octet-stream', size: 7496929, error: 'File exceeds Mirel upload limit' },
      { name: 'over the limit before the media rules', mime: 'text/plain', size: 7496929, error: 'File exceeds Mirel upload limit' },
    ];
    for (const c of cases) {
      const before = relay.uploads.length;
      const answer = await attach({ name: 'report.bin', mime: c.mime, size: c.size });
      if (c.error) {
        assert.equal(answer.error, c.error, c.name);
        assert.equal(relay.uploads.length, before, `${c.name}: no request`);
        continue;
      }
      assert.ok(answer.event, `${c.name}: ${answer.error}`);
      assert.equal(relay.uploads.length, before + 1, c.name);
      assert.equal(relay.uploads.at(-1).headers['content-type'], c.mime, c.name);
      const digest = sha256(Buffer.alloc(c.size, 'm'));
      const url = `${relay.httpBase}media/${digest}.png`;
      const event = answer.event;
      assert.ok(verifyEvent({ ...event }), `${c.name}: verifies`);
      assert.equal(event.pubkey, me.pk);
      assert.equal(event.kind, 9);
      assert.equal(event.content, `report.bin\n${url}`);
      assert.deepEqual(event.tags, [
        ['h', channel],
        ['e', root, '', 'root'],
        ['e', parent, '', 'reply'],
        ['p', owner.pk],
        ['imeta', `url ${url}`, `m ${c.mime}`, `x ${digest}`, `size ${c.size}`],
      ], c.name);
    }
    // An upload error comes back unchanged.
    relay.script.upload = () => 500;
    assert.equal((await attach({ mime: 'application/pdf', size: 1 })).error, 'relay HTTP request failed (500)');
  });
});

test('channel discovery reads member lists and metadata signed by the relay', async () => {
  const me = keypair();
  const stranger = keypair();
  const [pub, dm, hidden, archived, unlisted, missing, disabled] = Array.from({ length: 7 }, () => randomUUID());
  const cases = [
    {
      name: 'flags from metadata',
      events: (r) => [
        ...[pub, dm, hidden, archived, missing].map((c) => r.sign({ kind: 39002, tags: [['d', c], ['p', me.pk]] })),
        r.sign({ kind: 39002, tags: [['d', pub.toUpperCase().replaceAll('-', '')], ['p', me.pk]] }),
        sign(stranger, { kind: 39002, tags: [['d', unlisted], ['p', me.pk]] }),
        r.sign({ kind: 39002, tags: [['d', 'not-a-uuid'], ['p', me.pk]] }),
        r.sign({ kind: 39000, tags: [['d', pub]] }),
        r.sign({ kind: 39000, tags: [['d', dm], ['t', 'dm']] }),
        r.sign({ kind: 39000, tags: [['d', hidden], ['hidden']] }),
        r.sign({ kind: 39000, tags: [['d', archived], ['archived', 'true']] }),
        r.sign({ kind: 39000, tags: [['d', archived]] }),
        r.sign({ kind: 39000, tags: [['d', unlisted]] }),
        sign(stranger, { kind: 39000, tags: [['d', hidden]] }),
      ],
      channels: {
        [pub]: { dm: false, restricted: false },
        [dm]: { dm: true, restricted: true },
        [hidden]: { dm: false, restricted: true },
        [missing]: { dm: false, restricted: true },
      },
      queries: 2,
    },
    { name: 'no member list: one query', events: () => [], channels: {}, queries: 1 },
    {
      name: 'a channel the configuration leaves out is not asked for',
      args: ['--channels', pub],
      events: (r) => [pub, disabled].map((c) => r.sign({ kind: 39002, tags: [['d', c], ['p', me.pk]] })),
      channels: { [pub]: { dm: false, restricted: true } },
      queries: 2,
      metadataIds: [pub],
    },
    {
      name: 'a forged member list fails the discovery',
      events: (r) => {
        const e = r.sign({ kind: 39002, tags: [['d', pub], ['p', me.pk]] });
        return [{ ...e, created_at: e.created_at + 1 }];
      },
      error: /^invalid event id/,
    },
  ];
  for (const c of cases) {
    await withProbe(
      async ({ relay, probe }) => {
        for (const e of c.events(relay)) relay.events.push(e);
        const answer = await probe.call({ op: 'discover', relay_key: relay.pk }, 'channels');
        if (c.error) return assert.match(answer.error ?? '', c.error, c.name);
        assert.deepEqual(answer.channels, c.channels, c.name);
        assert.equal(relay.queries.length, c.queries, c.name);
        assert.deepEqual(relay.queries[0].filter, { kinds: [39002], '#p': [me.pk] });
        if (c.metadataIds) assert.deepEqual(relay.queries[1].filter, { kinds: [39000], '#d': c.metadataIds });
      },
      { me, args: c.args ?? [] },
    );
  }
});

// A mirel relay stand-in for the relay connector's tests, on `ws`, node:http and nostr-tools, with
// a signing key of its own. One port serves both sides:
//   WebSocket: sends an AUTH challenge on connect and verifies the kind 22242 answer before its OK;
//     REQ (stored matches, then EOSE), CLOSE, EVENT (verified, stored, OK, delivered to matching
//     subscriptions of every connection).
//   HTTP: the information document at "" or "info" (NIP-11); POST "query" checking the NIP-98
//     header with nostr-tools (unpackEventFromToken, validateEvent) and the payload tag against
//     SHA-256 of the raw body; PUT "upload" and "media/upload" checking the kind 24242
//     authorisation; GET of stored media under "media/".
// Tests script faults through `relay.script` (see `defaults` below) and read what happened from
// `relay.frames`, `relay.queries`, `relay.uploads` and `relay.connections`.
import { EventEmitter } from 'node:events';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { unpackEventFromToken, validateEvent } from 'nostr-tools/nip98';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const defaults = () => ({
  challenge: true, // send an AUTH challenge on connect
  challengeText: null, // (conn) => text
  authAccept: true, // OK accepted for a valid AUTH answer
  withholdAuthOk: false,
  // (conn, event, accepted) => frames to send in answer to an AUTH (default: its OK)
  authAnswer: null,
  // (conn) => frames to send on connect after the challenge
  onConnect: null,
  // (event, conn) => [accepted, message] or null to withhold the OK
  okFor: () => [true, ''],
  infoRoot: null, // {status, body} for GET /
  infoPath: null, // {status, body} for GET /info
  queryAnswer: null, // (filter, raw) => array of events | {status, body, chunked, headers}, or a promise of one
  upload: null, // (path) => status to answer instead of storing (e.g. 404)
  descriptor: null, // (descriptor) => descriptor to answer
  deliver: true, // deliver stored and new events to matching subscriptions
});

export function matches(filter, event) {
  if (filter.ids && !filter.ids.includes(event.id)) return false;
  if (filter.authors && !filter.authors.includes(event.pubkey)) return false;
  if (filter.kinds && !filter.kinds.includes(event.kind)) return false;
  if (filter.since !== undefined && event.created_at < filter.since) return false;
  if (filter.until !== undefined && event.created_at > filter.until) return false;
  for (const [name, values] of Object.entries(filter)) {
    if (!name.startsWith('#')) continue;
    const tag = name.slice(1);
    if (!event.tags.some((t) => t[0] === tag && values.includes(t[1]))) return false;
  }
  return true;
}

function query(events, filter) {
  const found = events.filter((e) => matches(filter, e));
  return filter.limit !== undefined ? found.slice(-filter.limit) : found;
}

export async function startFakeMirelRelay() {
  const sk = generateSecretKey();
  const relay = new EventEmitter();
  relay.setMaxListeners(0);
  relay.sk = sk;
  relay.pk = getPublicKey(sk);
  relay.script = defaults();
  relay.events = []; // stored events (queries and subscriptions see them)
  relay.frames = []; // {conn, dir: 'in' | 'out', text}
  relay.queries = []; // {filter, auth}
  relay.uploads = []; // {path, status, auth}
  relay.downloads = []; // {path, auth, authTag}
  relay.http = []; // {method, path, headers}
  relay.connections = [];
  relay.blobs = new Map();

  const changed = () => relay.emit('change');
  relay.sign = (template) =>
    finalizeEvent({ created_at: Math.floor(Date.now() / 1000), content: '', tags: [], ...template }, sk);
  relay.store = (event) => {
    relay.events.push(event);
    if (relay.script.deliver) for (const conn of relay.connections) deliver(conn, event);
    changed();
    return event;
  };
  relay.send = (conn, value) => {
    const text = typeof value === 'string' ? value : JSON.stringify(value);
    if (conn.ws.readyState !== 1) return;
    relay.frames.push({ conn: conn.index, dir: 'out', text, at: Date.now() });
    conn.ws.send(text);
  };
  relay.last = () => relay.connections[relay.connections.length - 1];
  // Resolves with the predicate's first truthy answer; rejects after `ms`.
  relay.waitFor = (predicate, ms = 20000, what = 'condition') =>
    new Promise((resolve, reject) => {
      const check = () => {
        const value = predicate();
        if (value) {
          clearTimeout(timer);
          relay.off('change', check);
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        relay.off('change', check);
        reject(new Error(`fake relay: timed out waiting for ${what}`));
      }, ms);
      relay.on('change', check);
      check();
    });
  relay.inFrames = (conn) =>
    relay.frames.filter((f) => f.dir === 'in' && (conn === undefined || f.conn === conn)).map((f) => f.text);

  function deliver(conn, event) {
    if (!conn.authed) return;
    for (const [id, filters] of conn.subs)
      if (filters.some((f) => matches(f, event))) relay.send(conn, ['EVENT', id, event]);
  }

  const server = http.createServer((req, res) => handleHttp(req, res));
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => {
    const conn = { index: relay.connections.length, ws, subs: new Map(), authed: null, authEvents: [], pings: 0 };
    relay.connections.push(conn);
    ws.on('close', () => {
      conn.closed = true;
      changed();
    });
    ws.on('message', (data) => {
      const text = data.toString();
      relay.frames.push({ conn: conn.index, dir: 'in', text, at: Date.now() });
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        relay.send(conn, ['NOTICE', 'invalid: not JSON']);
        changed();
        return;
      }
      onFrame(conn, frame);
      changed();
    });
    if (relay.script.challenge) {
      conn.challenge = relay.script.challengeText ? relay.script.challengeText(conn) : `challenge-${conn.index}`;
      relay.send(conn, ['AUTH', conn.challenge]);
    }
    if (relay.script.onConnect) for (const f of relay.script.onConnect(conn)) relay.send(conn, f);
    relay.emit('connection', conn);
    changed();
  });

  function onFrame(conn, frame) {
    const [type, ...rest] = frame;
    if (type === 'AUTH') {
      const event = rest[0];
      const valid =
        verifyEvent({ ...event }) &&
        event.kind === 22242 &&
        event.tags.some((t) => t[0] === 'challenge' && t[1] === conn.challenge) &&
        event.tags.some((t) => t[0] === 'relay' && t[1] === relay.wsUrl);
      conn.authEvents.push({ event, valid });
      if (valid && relay.script.authAccept) conn.authed = event.pubkey;
      if (relay.script.withholdAuthOk) return;
      const accepted = valid && relay.script.authAccept;
      const frames = relay.script.authAnswer
        ? relay.script.authAnswer(conn, event, accepted)
        : [['OK', event.id, accepted, valid ? '' : 'auth-required: invalid']];
      for (const f of frames) relay.send(conn, f);
    } else if (type === 'REQ') {
      const [id, ...filters] = rest;
      if (!conn.authed) {
        relay.send(conn, ['CLOSED', id, 'auth-required: authenticate first']);
        return;
      }
      conn.subs.set(id, filters);
      if (relay.script.deliver) {
        const seen = new Set();
        for (const f of filters)
          for (const e of query(relay.events, f))
            if (!seen.has(e.id)) {
              seen.add(e.id);
              relay.send(conn, ['EVENT', id, e]);
            }
      }
      relay.send(conn, ['EOSE', id]);
    } else if (type === 'CLOSE') {
      conn.subs.delete(rest[0]);
    } else if (type === 'EVENT') {
      const event = rest[0];
      if (!verifyEvent({ ...event })) {
        relay.send(conn, ['OK', event.id, false, 'invalid: bad signature']);
        return;
      }
      const ok = relay.script.okFor(event, conn);
      if (ok && ok[0]) relay.store(event);
      if (ok) relay.send(conn, ['OK', event.id, ok[0], ok[1]]);
    }
  }

  function readBody(req) {
    return new Promise((resolve) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve(Buffer.concat(chunks)));
    });
  }

  function blossomAuth(header, verb) {
    if (!header || !header.startsWith('Nostr ')) return { error: 'missing' };
    const token = header.slice(6);
    if (/[+/=]/.test(token)) return { error: 'not url-safe unpadded base64' };
    let event;
    try {
      event = JSON.parse(Buffer.from(token, 'base64url').toString('utf8'));
    } catch {
      return { error: 'not JSON' };
    }
    if (!verifyEvent({ ...event })) return { error: 'bad signature', event };
    if (event.kind !== 24242) return { error: 'kind', event };
    const tag = (name) => event.tags.find((t) => t[0] === name)?.[1];
    if (tag('t') !== verb) return { error: 'verb', event };
    if (!(Number(tag('expiration')) > Date.now() / 1000)) return { error: 'expired', event };
    if (tag('server') !== `127.0.0.1:${relay.port}`) return { error: 'server', event };
    return { event };
  }

  async function handleHttp(req, res) {
    const path = new URL(req.url, relay.httpBase).pathname;
    relay.http.push({ method: req.method, path, headers: req.headers });
    changed();
    const answer = (status, body, headers = {}) => {
      res.writeHead(status, { 'content-type': 'application/json', ...headers });
      res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
    };
    if (req.method === 'GET' && (path === '/' || path === '/info')) {
      const scripted = path === '/' ? relay.script.infoRoot : relay.script.infoPath;
      if (scripted) return answer(scripted.status ?? 200, scripted.body ?? '');
      if (path === '/info') return answer(404, 'not found');
      return answer(200, { name: 'fake mirel', self: relay.pk }, { 'content-type': 'application/nostr+json' });
    }
    if (req.method === 'POST' && path === '/query') {
      const raw = await readBody(req);
      const url = `${relay.httpBase}query`;
      let event;
      try {
        event = await unpackEventFromToken(req.headers.authorization ?? '');
        await validateEvent(event, url, 'POST');
      } catch (e) {
        relay.queries.push({ rejected: String(e) });
        changed();
        return answer(401, { error: String(e) });
      }
      const payload = event.tags.find((t) => t[0] === 'payload')?.[1];
      if (!verifyEvent({ ...event }) || payload !== sha256(raw)) {
        relay.queries.push({ rejected: 'payload or signature' });
        changed();
        return answer(401, { error: 'payload' });
      }
      const filter = JSON.parse(raw.toString('utf8'));
      relay.queries.push({ filter, raw: raw.toString('utf8'), auth: event, authTag: req.headers['x-auth-tag'] });
      changed();
      const scripted = relay.script.queryAnswer ? await relay.script.queryAnswer(filter, raw) : null;
      if (Array.isArray(scripted) || !scripted) return answer(200, scripted ?? query(relay.events, filter));
      if (scripted.chunked) {
        res.writeHead(scripted.status ?? 200, { 'content-type': 'application/json', ...(scripted.headers ?? {}) });
        const body = Buffer.from(scripted.body);
        for (let i = 0; i < body.length; i += 1 << 20) res.write(body.subarray(i, i + (1 << 20)));
        return res.end();
      }
      return answer(scripted.status ?? 200, scripted.body, scripted.headers ?? {});
    }
    if (req.method === 'PUT' && (path === '/upload' || path === '/media/upload')) {
      const raw = await readBody(req);
      const scripted = relay.script.upload ? relay.script.upload(path) : null;
      const auth = blossomAuth(req.headers.authorization, 'upload');
      const record = { path, status: scripted ?? 200, auth, headers: req.headers, size: raw.length };
      relay.uploads.push(record);
      changed();
      if (scripted) return answer(scripted, { error: 'scripted' });
      const digest = sha256(raw);
      const xTag = auth.event?.tags.find((t) => t[0] === 'x')?.[1];
      if (auth.error || xTag !== digest || req.headers['x-sha-256'] !== digest) {
        record.status = 401;
        return answer(401, { error: auth.error ?? 'digest' });
      }
      relay.blobs.set(digest, { bytes: raw, type: req.headers['content-type'] });
      let descriptor = { url: `${relay.httpBase}media/${digest}.png`, sha256: digest, size: raw.length, type: req.headers['content-type'] };
      if (relay.script.descriptor) descriptor = relay.script.descriptor(descriptor);
      return answer(200, descriptor);
    }
    if (req.method === 'GET' && path.startsWith('/media/')) {
      const auth = blossomAuth(req.headers.authorization, 'get');
      relay.downloads.push({ path, auth, authTag: req.headers['x-auth-tag'] });
      changed();
      if (auth.error) return answer(401, { error: auth.error });
      const blob = relay.blobs.get(path.slice(7, 71));
      if (!blob) return answer(404, 'missing');
      res.writeHead(200, { 'content-type': blob.type });
      return res.end(blob.bytes);
    }
    answer(404, 'not found');
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.port = server.address().port;
  relay.wsUrl = `ws://127.0.0.1:${relay.port}/`;
  relay.httpBase = `http://127.0.0.1:${relay.port}/`;
  relay.close = () =>
    new Promise((resolve) => {
      for (const conn of relay.connections) conn.ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return relay;
}

// A fake Telegram Bot API on 127.0.0.1, run as its own process: `node fake_telegram.mjs TOKEN
// [CERT KEY]` prints its port on the first line and ends when its standard input closes. With a
// certificate and key (PEM files) it serves HTTPS.
//
// Methods are served under /bot<TOKEN>/<method> (another token: 401), files under
// /file/bot<TOKEN>/<path>. Each answer comes from a queue of one-shot answers for the method (or
// "file:<path>"), else a standing answer, else the default below. An answer is
// {status, body (text or value), headers, hang (never answered), delay (ms before answering),
// cut (the body ends half way and the connection closes), size (in place of a body: that many
// bytes of blanks)}.
// sendDocument bodies are read with Node's own multipart reader
// (`new Response(body, {headers}).formData()`); its default answer echoes the chat and thread of
// the form, and sendMessage's those of its JSON body.
//
// Control, for the test: POST /_fake/reply and /_fake/always with {key, answer}; GET
// /_fake/requests?key=K gives what each request to K carried: arrival time (`at`, ms), method,
// path, headers, body text
// (bodies above 64 KiB are left out and counted), and for forms the parts in order
// ({name, value} or {name, filename, type, size, sha256, text}); POST /_fake/config with
// {parseForms: false} answers sendDocument without reading the form, and with {flood: {count,
// size, conversations}} every getUpdates gets a batch of messages (for benchmarks); GET
// /_fake/count?key=K gives how many requests reached K;
// GET /_fake/wait?key=K&count=N resolves once N requests reached K.
// GET /_fake/connections gives how many connections carried Bot API requests (control requests do
// not count); POST /_fake/close_idle ends every such connection that is not serving a request.

import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';

const token = process.argv[2] ?? 'TOKEN';
const once = new Map();
const standing = new Map();
const requests = new Map();
const waiters = new Set();
// Connections that carried Bot API requests, and whether each is serving one now.
const botSockets = new Map();
let botConnections = 0;
const config = { parseForms: true, documentChat: null };
let nextMessageId = 100;

const ok = (result) => ({ status: 200, body: { ok: true, result } });

function defaults(key, record) {
  switch (key) {
    case 'getMe':
      return ok({ id: 4242, is_bot: true, first_name: 'Vrell', username: 'vrell_bot' });
    case 'getUpdates': {
      // The flood (benchmarks): every poll gets `count` private messages of `size` bytes, from the
      // offset asked for, spread over `conversations` chats.
      const flood = config.flood;
      if (!flood) return ok([]);
      const from = Math.max(record.json?.offset ?? 0, 1);
      const text = 'x'.repeat(flood.size);
      return ok(Array.from({ length: flood.count }, (_, i) => ({
        update_id: from + i,
        message: { message_id: from + i, chat: { id: 1000 + ((from + i) % flood.conversations), type: 'private', first_name: 'B' }, from: { id: 77 }, text },
      })));
    }
    case 'sendMessage': {
      const body = record.json ?? {};
      const result = { message_id: nextMessageId++, chat: { id: body.chat_id, type: 'private' }, text: body.text };
      if (body.message_thread_id !== undefined) result.message_thread_id = body.message_thread_id;
      return ok(result);
    }
    case 'sendDocument': {
      const field = (name) => record.form?.find((p) => p.name === name)?.value;
      const chat = config.parseForms ? Number(field('chat_id')) : config.documentChat;
      const result = { message_id: nextMessageId++, chat: { id: chat, type: 'private' }, document: {} };
      const thread = field('message_thread_id');
      if (thread !== undefined) result.message_thread_id = Number(thread);
      return ok(result);
    }
    case 'getFile':
      return ok({ file_id: record.json?.file_id, file_size: 5, file_path: 'documents/file_1.txt' });
    default:
      if (key.startsWith('file:')) return { status: 200, body: 'hello', headers: { 'content-type': 'application/octet-stream' } };
      return { status: 404, body: { ok: false, error_code: 404, description: 'Not Found' } };
  }
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks);
}

async function readForm(req, raw) {
  const form = await new Response(raw, { headers: { 'content-type': req.headers['content-type'] ?? '' } }).formData();
  const parts = [];
  for (const [name, value] of form) {
    if (typeof value === 'string') {
      parts.push({ name, value });
    } else {
      const bytes = Buffer.from(await value.arrayBuffer());
      parts.push({
        name,
        filename: value.name,
        type: value.type,
        size: bytes.length,
        sha256: createHash('sha256').update(bytes).digest('hex'),
        text: bytes.length <= 65536 ? bytes.toString('latin1') : undefined,
      });
    }
  }
  return parts;
}

function record(key, entry) {
  if (!requests.has(key)) requests.set(key, []);
  requests.get(key).push(entry);
  for (const waiter of [...waiters]) waiter();
}

function send(res, answer) {
  if (answer.hang) return;
  if (answer.delay) {
    setTimeout(() => send(res, { ...answer, delay: 0 }), answer.delay);
    return;
  }
  const body = answer.size !== undefined ? ' '.repeat(answer.size)
    : typeof answer.body === 'string' ? answer.body : answer.body === undefined ? '' : JSON.stringify(answer.body);
  if (answer.cut) {
    // A body that ends early: the promised length, half of it sent, then the connection closed.
    res.writeHead(answer.status ?? 200, { 'content-type': 'application/json', 'content-length': String(body.length) });
    res.write(body.slice(0, Math.floor(body.length / 2)), () => res.socket?.destroy());
    return;
  }
  res.writeHead(answer.status ?? 200, { 'content-type': 'application/json', ...(answer.headers ?? {}) });
  res.end(body);
}

async function control(req, res, url) {
  const json = (value) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  if (url.pathname === '/_fake/requests') return json(requests.get(url.searchParams.get('key')) ?? []);
  if (url.pathname === '/_fake/count') return json({ count: requests.get(url.searchParams.get('key'))?.length ?? 0 });
  if (url.pathname === '/_fake/connections') return json({ count: botConnections });
  if (url.pathname === '/_fake/wait') {
    const key = url.searchParams.get('key');
    const count = Number(url.searchParams.get('count'));
    const check = () => {
      if ((requests.get(key)?.length ?? 0) >= count) {
        waiters.delete(check);
        json({ ok: true });
      }
    };
    waiters.add(check);
    return check();
  }
  const body = JSON.parse((await readBody(req)).toString('utf8') || '{}');
  if (url.pathname === '/_fake/reply') {
    if (!once.has(body.key)) once.set(body.key, []);
    once.get(body.key).push(body.answer);
  } else if (url.pathname === '/_fake/always') {
    standing.set(body.key, body.answer);
  } else if (url.pathname === '/_fake/config') {
    Object.assign(config, body);
  } else if (url.pathname === '/_fake/close_idle') {
    for (const [socket, busy] of botSockets) if (!busy) socket.destroy();
  } else {
    res.writeHead(404);
    return res.end();
  }
  return json({ ok: true });
}

const tls = process.argv[3] && process.argv[4] ? { cert: readFileSync(process.argv[3]), key: readFileSync(process.argv[4]) } : null;

function track(req, res) {
  const socket = req.socket;
  if (!botSockets.has(socket)) {
    botConnections++;
    socket.once('close', () => botSockets.delete(socket));
  }
  botSockets.set(socket, true);
  res.once('finish', () => {
    if (botSockets.has(socket)) botSockets.set(socket, false);
  });
}

const handler = async (req, res) => {
  try {
    const url = new URL(req.url, 'http://fake');
    if (url.pathname.startsWith('/_fake/')) return await control(req, res, url);
    track(req, res);
    const method = url.pathname.match(/^\/bot([^/]*)\/([^/]+)$/);
    const file = url.pathname.match(/^\/file\/bot([^/]*)\/(.+)$/);
    const given = method?.[1] ?? file?.[1];
    const key = method ? method[2] : file ? `file:${file[2]}` : url.pathname;
    const entry = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, at: Date.now() };
    // Without form parsing (benchmarks) every body is only counted, never held.
    const raw = config.parseForms ? await readBody(req) : null;
    if (raw === null) {
      let size = 0;
      for await (const chunk of req) size += chunk.length;
      entry.size = size;
    } else {
      entry.size = raw.length;
      if (raw.length <= 65536) entry.body = raw.toString('utf8');
      if ((req.headers['content-type'] ?? '').startsWith('application/json')) {
        try {
          entry.json = JSON.parse(raw.toString('utf8'));
        } catch {}
      }
      if (key === 'sendDocument') entry.form = await readForm(req, raw);
    }
    record(key, entry);
    if (given !== undefined && decodeURIComponent(given) !== token) {
      return send(res, { status: 401, body: { ok: false, error_code: 401, description: 'Unauthorized' } });
    }
    const queued = once.get(key);
    const answer = (queued && queued.length ? queued.shift() : undefined) ?? standing.get(key) ?? defaults(key, entry);
    send(res, answer);
  } catch (error) {
    res.writeHead(500);
    res.end(String(error));
  }
};
const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
// Clients keep their connections between requests; the fake keeps them as long as they do.
server.keepAliveTimeout = 120_000;

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

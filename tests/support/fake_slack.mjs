// A fake Slack for node tests: the Web API under /api/ (auth.test, bots.info,
// apps.connections.open, chat.postMessage, files.info, conversations.replies, the external upload's
// files.getUploadURLExternal and files.completeUploadExternal, its byte POST to /upload/<id>), private file
// downloads under /files/<id>, and Socket Mode on ws://127.0.0.1:P/link, whose connections get a
// hello and then the events a test pushes. Every API request and every acknowledgement is
// recorded; one-shot answers can be queued per method. `raw` sends any text frame (bad envelopes)
// and `connections()` counts the Socket Mode connections opened so far.
//
// In a test:  const slack = await startFakeSlack();
//             slack.addFile({ id: 'F1', name: 'a.png', mimetype: 'image/png', bytes });
//             slack.push(slack.dm({ text: 'hello', ts: '1.000001' }));
//             const post = await slack.waitFor('chat.postMessage');

import http from 'node:http';
import { WebSocketServer } from 'ws';

export const TEAM = 'T1';
export const BOT_USER = 'U1';
export const APP = 'A1';

export async function startFakeSlack({ botToken = 'xoxb-test', appToken = 'xapp-test' } = {}) {
  const requests = []; // { method, query, body, json, authorization, at }
  const once = new Map(); // method -> [answer]
  const files = new Map(); // id -> { id, name, mimetype, bytes }
  const acks = [];
  const sockets = new Set();
  const waiters = new Set();
  let nextTs = 1;
  let envelope = 0;
  let opened = 0;
  const wake = () => {
    for (const w of [...waiters]) if (w()) waiters.delete(w);
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://fake');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString('utf8');
    const send = (status, value, type = 'application/json') => {
      const text = typeof value === 'string' || Buffer.isBuffer(value) ? value : JSON.stringify(value);
      res.writeHead(status, { 'content-type': type });
      res.end(text);
    };
    if (url.pathname.startsWith('/files/')) {
      const file = files.get(decodeURIComponent(url.pathname.slice(7)));
      requests.push({ method: 'download', path: url.pathname, authorization: req.headers.authorization, at: Date.now() });
      wake();
      if (!file || req.headers.authorization !== `Bearer ${botToken}`) return send(404, 'no');
      return send(200, file.bytes, file.mimetype);
    }
    if (url.pathname.startsWith('/upload/')) {
      // The external upload's byte POST: recorded with its raw bytes, never authorised.
      requests.push({
        method: 'upload', path: url.pathname, bytes: Buffer.concat(chunks), contentType: req.headers['content-type'],
        authorization: req.headers.authorization, httpMethod: req.method, at: Date.now(),
      });
      wake();
      return send(200, 'OK - 1', 'text/plain');
    }
    if (!url.pathname.startsWith('/api/')) return send(404, 'no');
    const method = url.pathname.slice(5);
    let json;
    try {
      json = body ? JSON.parse(body) : undefined;
    } catch {}
    const record = { method, query: Object.fromEntries(url.searchParams), body, json, authorization: req.headers.authorization, at: Date.now() };
    requests.push(record);
    wake();
    const expected = method === 'apps.connections.open' ? appToken : botToken;
    if (req.headers.authorization !== `Bearer ${expected}`) return send(200, { ok: false, error: 'invalid_auth' });
    const queued = once.get(method);
    if (queued?.length) {
      const answer = queued.shift();
      if (answer.hang) return;
      return send(answer.status ?? 200, answer.body);
    }
    switch (method) {
      case 'auth.test':
        return send(200, { ok: true, team_id: TEAM, user_id: BOT_USER, bot_id: 'B1' });
      case 'bots.info':
        return send(200, { ok: true, bot: { id: 'B1', user_id: BOT_USER, deleted: false, app_id: APP } });
      case 'apps.connections.open':
        return send(200, { ok: true, url: `ws://127.0.0.1:${port}/link` });
      case 'chat.postMessage':
        return send(200, { ok: true, channel: json?.channel, ts: `${2000 + nextTs++}.000100` });
      case 'conversations.replies':
        return send(200, { ok: true, messages: [] });
      case 'files.info': {
        const file = files.get(url.searchParams.get('file'));
        if (!file) return send(200, { ok: false, error: 'file_not_found' });
        return send(200, {
          ok: true,
          file: { id: file.id, name: file.name, mimetype: file.mimetype, url_private_download: `http://127.0.0.1:${port}/files/${encodeURIComponent(file.id)}` },
        });
      }
      case 'files.getUploadURLExternal': {
        const id = `F${9000 + nextTs++}`;
        return send(200, { ok: true, file_id: id, upload_url: `http://127.0.0.1:${port}/upload/${id}` });
      }
      case 'files.completeUploadExternal':
        return send(200, { ok: true, files: (json?.files ?? []).map((f) => ({ id: f.id, title: f.title })) });
      default:
        return send(200, { ok: false, error: 'unknown_method' });
    }
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (!req.url.startsWith('/link')) return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      opened += 1;
      ws.on('message', (data) => {
        try {
          acks.push(JSON.parse(data.toString('utf8')));
        } catch {}
        wake();
      });
      ws.on('close', () => sockets.delete(ws));
      ws.send(JSON.stringify({ type: 'hello', num_connections: 1, connection_info: { app_id: APP } }));
      wake();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;

  const waitUntil = (check, what, timeoutMs = 60000) =>
    new Promise((resolve, reject) => {
      const attempt = () => {
        const value = check();
        if (value !== undefined && value !== false) {
          clearTimeout(timer);
          resolve(value);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        waiters.delete(attempt);
        reject(new Error(`fake Slack: timed out waiting for ${what}`));
      }, timeoutMs);
      if (!attempt()) waiters.add(attempt);
    });

  return {
    port,
    apiBase: `http://127.0.0.1:${port}/api/`,
    requests,
    acks,
    calls: (method) => requests.filter((r) => r.method === method),
    reply(method, answer) {
      if (!once.has(method)) once.set(method, []);
      once.get(method).push(answer);
    },
    addFile(file) {
      files.set(file.id, file);
    },
    connected: () => waitUntil(() => sockets.size > 0 || undefined, 'a Socket Mode connection'),
    connections: () => opened,
    // Waits for the nth (1-based) Socket Mode connection to be open.
    connection: (n, timeoutMs) => waitUntil(() => (opened >= n && sockets.size > 0) || undefined, `Socket Mode connection #${n}`, timeoutMs),
    raw(text) {
      for (const ws of sockets) ws.send(text);
    },
    // An events_api envelope around `event`; gives its envelope id.
    push(event, eventId = `Ev${envelope + 1}`) {
      const id = `env-${++envelope}`;
      const payload = {
        token: 'x', team_id: TEAM, api_app_id: APP, event, type: 'event_callback', event_id: eventId, event_time: 1,
        authorizations: [{ enterprise_id: null, team_id: TEAM, user_id: BOT_USER, is_bot: true }],
      };
      for (const ws of sockets) ws.send(JSON.stringify({ envelope_id: id, type: 'events_api', accepts_response_payload: false, payload }));
      return id;
    },
    dm({ text, ts, channel = 'D1', user = 'W1', files: attached, ...rest }) {
      const event = { type: 'message', channel, channel_type: 'im', user, text, ts, ...rest };
      if (attached) event.files = attached;
      return event;
    },
    // Resolves with the nth (1-based) request to `method`.
    waitFor: (method, n = 1, timeoutMs) =>
      waitUntil(() => requests.filter((r) => r.method === method)[n - 1], `${method} #${n}`, timeoutMs),
    waitAck: (id, timeoutMs) => waitUntil(() => acks.find((a) => a.envelope_id === id), `ack of ${id}`, timeoutMs),
    async close() {
      for (const ws of sockets) ws.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
      server.closeAllConnections?.();
    },
  };
}

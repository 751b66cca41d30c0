// A fake of the backend's agents API over HTTP: the persona resolver, the platform identity and
// the chat sessions API, under /agents. Every request is recorded (method, URL, headers); a test
// sets the answer of a path (status, body text or value, headers), or of the next request to it.
// Default answers serve numbers wider than a double, to show they pass through as written.
// Given a `token`, every HTTP request and socket upgrade must carry it as its bearer (header, or the
// `token` query of a socket), else 401. Answers may carry faults: `delay` (ms), `noAnswer` (held
// forever), `reset` (the connection destroyed). Sockets (`ws`): `fake.socket(path, handler)` serves
// upgrades to a path with `handler(ws, request)`; every upgrade is recorded in `fake.sockets`.
//
// In a test:  const product = await startFakeProductBackend();
//             env.VRELL_AGENTS_API_BASE = product.apiBase;   // http://127.0.0.1:PORT/api
//             product.answer('/agents/personas/resolve', { status: 401 });
// Each recorded request also carries `body`, a Buffer of the bytes received (a Buffer answer body is sent as is). An answer may be
// `{ handle(request) { return answer; } }`, computed once the body is in, or `{ hold: true }`,
// never answered.

import http from 'node:http';
import { WebSocketServer } from 'ws';

export const AGENT_ID = '6f1c9a52-0b7e-4d3c-9a41-2f9e8d7c6b5a';
export const SESSION_ID = '0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d';

// Raw JSON texts, so that big numbers survive exactly.
export const defaultResolution = `{"agent_id":"${AGENT_ID}","soul":"Backend soul","user":{"name":"Ada","profile":"Backend profile","seen":12345678901234567890123},"persona":null,"extra":1}`;
export const defaultIdentity = `{"agent_id":"${AGENT_ID}"}`;
export const defaultSessions = `{"items":[{"id":"${SESSION_ID}","participants":[],"size":98765432109876543210}],"has_more":false,"next_cursor":null}`;
export const defaultSession = `{"id":"${SESSION_ID}","participants":["a"],"counter":1.00000000000000000001}`;
export const defaultMessages = `{"items":[{"session_id":"${SESSION_ID}","role":"user","seq":18446744073709551617}],"has_more":false,"next_cursor":null}`;

export async function startFakeProductBackend({ token = null } = {}) {
  const routes = new Map([
    ['/agents/personas/resolve', { body: defaultResolution }],
    ['/agents/deployments/auth/me', { body: defaultIdentity }],
    ['/agents/sessions', { body: defaultSessions }],
    [`/agents/sessions/${SESSION_ID}`, { body: defaultSession }],
    [`/agents/sessions/${SESSION_ID}/messages`, { body: defaultMessages }],
  ]);
  const once = new Map(); // path -> [answers]
  const requests = [];
  const waiters = new Set();

  const sockets = []; // upgrades: { path, query, headers, ws }
  const socketHandlers = new Map();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake');
    const request = { method: req.method, path: url.pathname, query: url.search, url: req.url, headers: req.headers, body: Buffer.alloc(0), complete: false };
    requests.push(request);
    for (const waiter of [...waiters]) waiter();
    const queued = once.get(url.pathname);
    const unauthorized = token !== null && req.headers.authorization !== `Bearer ${token}`;
    const route = unauthorized ? { status: 401, body: { detail: 'Invalid token' } }
      : (queued && queued.length ? queued.shift() : undefined) ?? routes.get(url.pathname) ?? { status: 404, body: '' };
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      // The body's bytes as they arrived; an answer with `handle` is computed from the request.
      request.body = Buffer.concat(chunks);
      request.complete = true;
      for (const waiter of [...waiters]) waiter();
      reply(route.handle ? route.handle(request) : route);
    });
    const reply = (answer) => {
    if (answer.hold || answer.noAnswer) return; // never answered
    if (answer.reset) return req.socket.destroy();
    const send = () => {
      const body = typeof answer.body === 'string' || Buffer.isBuffer(answer.body) ? answer.body : answer.body === undefined ? '' : JSON.stringify(answer.body);
      res.writeHead(answer.status ?? 200, { 'content-type': 'application/json', ...(answer.headers ?? {}) });
      res.end(body);
    };
    const delayed = () => (answer.delay ? setTimeout(send, answer.delay) : send());
    if (answer.gate) answer.gate.then(delayed);
    else delayed();
    };
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://fake');
    const bearer = req.headers.authorization === `Bearer ${token}` || url.searchParams.get('token') === token;
    const handler = socketHandlers.get(url.pathname);
    const record = { path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, ws: null };
    sockets.push(record);
    for (const waiter of [...waiters]) waiter();
    const refuse = typeof handler === 'object' && handler?.status ? handler.status : token !== null && !bearer ? 401 : handler ? 0 : 404;
    if (refuse) {
      socket.end(`HTTP/1.1 ${refuse} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      record.ws = ws;
      record.received = [];
      ws.on('message', (data, isBinary) => record.received.push(isBinary ? data : data.toString()));
      if (typeof handler === 'function') handler(ws, record);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    apiBase: `http://127.0.0.1:${port}/api`,
    agentsBase: `http://127.0.0.1:${port}/agents`,
    requests,
    // Every request to `path` gets this answer from now on.
    answer(path, answer) {
      routes.set(path, answer);
    },
    // The next request to `path` gets this answer (queued after earlier ones). An answer with a
    // `gate` promise is held until it resolves.
    answerOnce(path, answer) {
      if (!once.has(path)) once.set(path, []);
      once.get(path).push(answer);
    },
    sockets,
    wsOrigin: `ws://127.0.0.1:${port}`,
    // Upgrades to `path` are served by `handler(ws, record)`; `{ status }` refuses them.
    socket(path, handler) {
      socketHandlers.set(path, handler);
    },
    // Resolves with the `index`-th upgrade to `path` once it arrived.
    waitForSocket(path, index = 0, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = sockets.filter((s) => s.path === path)[index];
          if (found) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve(found);
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for socket ${index} to ${path}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    requestsTo(path) {
      return requests.filter((r) => r.path === path);
    },
    // Resolves once `count` requests reached `path` with their whole bodies, so a caller can read
    // them at once.
    waitForRequests(path, count, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (requests.filter((r) => r.path === path && r.complete).length >= count) {
            waiters.delete(check);
            clearTimeout(timer);
            resolve();
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${count} requests to ${path}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    async close() {
      for (const record of sockets) record.ws?.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

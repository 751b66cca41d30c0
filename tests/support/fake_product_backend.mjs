// A fake of the backend's agents API over HTTP: the persona resolver, the platform identity and
// the chat sessions API, under /agents. Every request is recorded (method, URL, headers); a test
// sets the answer of a path (status, body text or value, headers), or of the next request to it.
// Default answers serve numbers wider than a double, to show they pass through as written.
// With `token` set, every request must carry "Authorization: Bearer <token>", else 401.
//
// In a test:  const product = await startFakeProductBackend();
//             env.VRELL_AGENTS_API_BASE = product.apiBase;   // http://127.0.0.1:PORT/api
//             product.answer('/agents/personas/resolve', { status: 401 });

import http from 'node:http';

export const AGENT_ID = '6f1c9a52-0b7e-4d3c-9a41-2f9e8d7c6b5a';
export const SESSION_ID = '0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d';

// Raw JSON texts, so that big numbers survive exactly.
export const defaultResolution = `{"agent_id":"${AGENT_ID}","soul":"Backend soul","user":{"name":"Ada","profile":"Backend profile","seen":12345678901234567890123},"persona":null,"extra":1}`;
export const defaultIdentity = `{"agent_id":"${AGENT_ID}"}`;
export const defaultSessions = `{"items":[{"id":"${SESSION_ID}","participants":[],"size":98765432109876543210}],"has_more":false,"next_cursor":null}`;
export const defaultSession = `{"id":"${SESSION_ID}","participants":["a"],"counter":1.00000000000000000001}`;
export const defaultMessages = `{"items":[{"session_id":"${SESSION_ID}","role":"user","seq":18446744073709551617}],"has_more":false,"next_cursor":null}`;

export async function startFakeProductBackend({ token } = {}) {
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

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fake');
    requests.push({ method: req.method, path: url.pathname, query: url.search, url: req.url, headers: req.headers });
    for (const waiter of [...waiters]) waiter();
    if (token !== undefined && req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end('{"error":"unauthorized"}');
      return;
    }
    const queued = once.get(url.pathname);
    const answer = (queued && queued.length ? queued.shift() : undefined) ?? routes.get(url.pathname) ?? { status: 404, body: '' };
    const send = () => {
      const body = typeof answer.body === 'string' ? answer.body : answer.body === undefined ? '' : JSON.stringify(answer.body);
      res.writeHead(answer.status ?? 200, { 'content-type': 'application/json', ...(answer.headers ?? {}) });
      res.end(body);
    };
    if (answer.gate) answer.gate.then(send);
    else send();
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
    requestsTo(path) {
      return requests.filter((r) => r.path === path);
    },
    // Resolves once `count` requests reached `path`.
    waitForRequests(path, count, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (requests.filter((r) => r.path === path).length >= count) {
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
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

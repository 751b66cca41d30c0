// A fake of the backend's runner endpoints: the registrar (POST {base}/agents/runners) and the
// control WebSocket ({base}/ws/runners). Every request and frame is recorded; each control
// connection is driven by a script (by default: answer runner_register with runner_registered).
//
// In a test:   const backend = await startFakeRunnerBackend({ script: async (conn) => { ... } });
// As a program: node fake_runner_backend.mjs   -> prints the port on stdout and serves defaults.

import http from 'node:http';
import https from 'node:https';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

export const DEFAULT_RUNNER_ID = '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d';

// One control connection as the script sees it.
class ControlConnection {
  constructor(ws, request, index) {
    this.ws = ws;
    this.request = request;
    this.index = index;
    this.url = new URL(request.url, 'http://fake');
    this.frames = [];
    this.closed = false;
    this.closeCode = null;
    this.waiters = [];
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      const frame = { at: Date.now(), binary: isBinary, text, json: safeParse(text) };
      this.frames.push(frame);
      this.wake();
    });
    ws.on('close', (code) => {
      this.closed = true;
      this.closeCode = code;
      this.wake();
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // The next frame (from `from` on) whose event matches, or null when the socket closes first.
  async waitFor(event, { from = 0, timeoutMs = 20000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.frames.slice(from).find((f) => f.json && f.json.event === event);
      if (found) return found;
      if (this.closed) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${event} frame within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
  }

  // Every frame with that event seen so far.
  all(event) {
    return this.frames.filter((f) => f.json && f.json.event === event);
  }

  send(obj) {
    this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }

  close(code, reason = '') {
    this.ws.close(code, reason);
  }

  // Answers the runner's runner_register with runner_registered.
  async register({ runnerId, interval = 30, requestCapabilities, pingFirst = false } = {}) {
    const reg = await this.waitFor('runner_register');
    if (!reg) return null;
    if (pingFirst) this.ws.ping(Buffer.from('keep-alive'));
    const answer = {
      event: 'runner_registered',
      runner_id: runnerId ?? reg.json.runner_id,
      runner_heartbeat_interval_s: interval,
    };
    if (requestCapabilities !== undefined) answer.request_capabilities = requestCapabilities;
    this.send(answer);
    return reg;
  }
}

function safeParse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

// options:
//   tls: { key, cert }           serve https/wss
//   registration: (req, body) => { status, body }   answer of POST /agents/runners
//   runnerId: id the default registrar allocates
//   upgrade: (req) => null | { status }             refuse the WebSocket upgrade with a status
//   script: async (conn) => {}                       drives each control connection
export async function startFakeRunnerBackend(options = {}) {
  const runnerId = options.runnerId ?? DEFAULT_RUNNER_ID;
  const registrations = [];
  const connections = [];
  const connectionWaiters = [];

  const handler = async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://fake');
    if (req.method === 'POST' && url.pathname.endsWith('/agents/runners')) {
      registrations.push({ path: url.pathname, headers: req.headers, body, json: safeParse(body) });
      const answer = options.registration
        ? options.registration(req, body)
        : {
            status: 201,
            body: {
              runner_id: runnerId,
              owner_user_id: 'user-1',
              name: safeParse(body)?.name ?? 'runner',
              tags: safeParse(body)?.tags ?? [],
              version: '0.14.0',
              platform: { os: 'linux', arch: 'x86_64' },
            },
          };
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      res.writeHead(answer.status, { 'content-type': 'application/json' });
      res.end(text);
      return;
    }
    res.writeHead(404);
    res.end();
  };

  const server = options.tls ? https.createServer(options.tls, handler) : http.createServer(handler);
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const refusal = options.upgrade ? options.upgrade(req) : null;
    if (refusal) {
      socket.end(`HTTP/1.1 ${refusal.status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = new ControlConnection(ws, req, connections.length);
      connections.push(conn);
      for (const w of connectionWaiters.splice(0)) w();
      const script = options.script ?? ((c) => c.register({}));
      Promise.resolve(script(conn)).catch((err) => {
        conn.scriptError = err;
      });
    });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;

  return {
    port,
    runnerId,
    registrations,
    connections,
    // The n-th control connection (0-based), waiting for it to arrive.
    async connection(n, timeoutMs = 20000) {
      const deadline = Date.now() + timeoutMs;
      while (connections.length <= n) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no control connection #${n} within ${timeoutMs} ms`);
        await new Promise((resolve) => {
          const t = setTimeout(resolve, left);
          connectionWaiters.push(() => { clearTimeout(t); resolve(); });
        });
      }
      return connections[n];
    },
    controlUrl(host = '127.0.0.1', scheme = options.tls ? 'wss' : 'ws', query = 'token=secret-token') {
      return `${scheme}://${host}:${port}/ws/runners${query ? `?${query}` : ''}`;
    },
    async close() {
      for (const c of wss.clients) c.terminate();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const backend = await startFakeRunnerBackend();
  process.stdout.write(`${backend.port}\n`);
}

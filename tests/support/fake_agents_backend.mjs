// A fake of the backend's agents WebSocket (/ws). It records every upgrade (URL and headers) and
// every message and ping of every connection, can refuse the next upgrades with an HTTP status, and
// lets a test answer, close (with a code, or by dropping TCP without a close frame) and stop
// answering pings.
//
// In a test:  const backend = await startFakeAgentsBackend();
//             const conn = await backend.nextConnection();
//             const hello = await conn.nextMessage();

import http from 'node:http';
import { WebSocketServer } from 'ws';

function safeParse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Resolves when `check()` is true (re-checked on every wake-up), or fails after `timeoutMs`.
function waitUntil(owner, check, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    const tryNow = () => {
      let value;
      try {
        value = check();
      } catch (error) {
        reject(error);
        return true;
      }
      if (value !== undefined && value !== false) {
        clearTimeout(timer);
        resolve(value);
        return true;
      }
      return false;
    };
    const timer = setTimeout(() => {
      owner.waiters.delete(tryNow);
      reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`));
    }, timeoutMs);
    if (!tryNow()) owner.waiters.add(tryNow);
  });
}

function wakeAll(owner) {
  for (const waiter of [...owner.waiters]) if (waiter()) owner.waiters.delete(waiter);
}

// One connection from the bridge.
export class AgentsConnection {
  constructor(ws, request, index, { answerPings }) {
    this.ws = ws;
    this.index = index;
    this.url = new URL(request.url, 'http://fake');
    this.headers = request.headers;
    this.messages = []; // { text, json, binary, at }
    this.pings = []; // { payload, at }
    this.closed = false;
    this.closeCode = null;
    this.waiters = new Set();
    this.cursor = 0;
    this.answerPings = answerPings;
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      this.messages.push({ text, json: safeParse(text), binary: isBinary, at: Date.now() });
      wakeAll(this);
    });
    ws.on('ping', (payload) => {
      this.pings.push({ payload: payload.toString('utf8'), at: Date.now() });
      if (this.answerPings) ws.pong(payload);
      wakeAll(this);
    });
    ws.on('close', (code) => {
      this.closed = true;
      this.closeCode = code;
      wakeAll(this);
    });
  }

  // The next message after the ones already taken (optionally the next one matching `match`, which
  // gets the parsed JSON and the text). Throws when the connection closes first.
  nextMessage(match = () => true, { timeoutMs = 30000 } = {}) {
    return waitUntil(
      this,
      () => {
        while (this.cursor < this.messages.length) {
          const message = this.messages[this.cursor++];
          if (match(message.json, message.text)) return message;
        }
        if (this.closed) throw new Error(`connection ${this.index} closed (${this.closeCode}) before the message`);
        return undefined;
      },
      'a message',
      timeoutMs,
    );
  }

  // The next JSON-RPC response with this id, or the next envelope of this type.
  response(id, options) {
    return this.nextMessage((json) => json && json.id === id && !json.method, options).then((m) => m.json);
  }
  envelope(type, options) {
    return this.nextMessage((json) => json && json.type === type, options).then((m) => m.json);
  }

  waitForPings(count, { timeoutMs = 30000 } = {}) {
    return waitUntil(this, () => this.pings.length >= count && this.pings, `${count} pings`, timeoutMs);
  }

  waitClosed({ timeoutMs = 30000 } = {}) {
    return waitUntil(this, () => this.closed && { code: this.closeCode }, 'the close', timeoutMs);
  }

  send(value) {
    this.ws.send(typeof value === 'string' ? value : JSON.stringify(value));
  }

  // A close frame with this code (none: a close frame without a code).
  close(code) {
    if (code === undefined) this.ws.close();
    else this.ws.close(code);
  }

  // Ends TCP without a close frame.
  drop() {
    this.ws.terminate();
  }
}

// `upgradeHandlers`: fakes served on the same port (such as the host-access relay under
// `/ws/hosts/…`); each gets the upgrade first and answers true when it took it.
export async function startFakeAgentsBackend({ answerPings = true, upgradeHandlers = [] } = {}) {
  const backend = {
    upgrades: [], // { url, headers, status }
    connections: [],
    refusals: [], // statuses for the next upgrades
    answerPings,
    waiters: new Set(),
  };
  const wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 128 * 1024 * 1024 });
  const server = http.createServer((req, res) => {
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (request, socket, head) => {
    if (upgradeHandlers.some((handle) => handle(request, socket, head))) return;
    const url = new URL(request.url, 'http://fake');
    const refusal = url.pathname === '/ws' ? backend.refusals.shift() : 404;
    backend.upgrades.push({ url, headers: request.headers, status: refusal ?? 101, at: Date.now() });
    wakeAll(backend);
    if (refusal) {
      socket.end(`HTTP/1.1 ${refusal} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(request, socket, head, (ws) => {
      const conn = new AgentsConnection(ws, request, backend.connections.length, { answerPings: backend.answerPings });
      backend.connections.push(conn);
      wakeAll(backend);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    port,
    url: `ws://127.0.0.1:${port}/ws`,
    upgrades: backend.upgrades,
    connections: backend.connections,
    // The next `count` upgrades are answered with this HTTP status.
    refuse(status, count = 1) {
      for (let i = 0; i < count; i++) backend.refusals.push(status);
    },
    // Whether connections accepted from now on answer pings.
    set answerPings(value) {
      backend.answerPings = value;
    },
    // The connection with this index (default: the next one not yet taken).
    nextConnection({ index, timeoutMs = 30000 } = {}) {
      const wanted = index ?? (backend.taken = (backend.taken ?? -1) + 1);
      return waitUntil(backend, () => backend.connections[wanted], `connection ${wanted}`, timeoutMs);
    },
    waitForUpgrades(count, { timeoutMs = 30000 } = {}) {
      return waitUntil(backend, () => backend.upgrades.length >= count && backend.upgrades, `${count} upgrades`, timeoutMs);
    },
    async close() {
      for (const conn of backend.connections) conn.ws.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Attachment envelopes (attachmentContext, attachmentPublish, artifactPublish): `answer(json, text)`
// returns the members of the result envelope (its `type` and the request's `id` are filled in
// when left out), or undefined to stay silent. Every request is kept in `attachmentRequests`.
AgentsConnection.prototype.answerAttachments = function answerAttachments(answer) {
  const requests = ['attachmentContext', 'attachmentPublish', 'artifactPublish'];
  this.attachmentRequests = [];
  this.ws.on('message', (data) => {
    const text = data.toString('utf8');
    const json = safeParse(text);
    if (!json || !requests.includes(json.type)) return;
    this.attachmentRequests.push({ text, json });
    const members = answer(json, text);
    if (members === undefined) return;
    const type = json.type === 'artifactPublish' ? 'artifactPublishResult' : 'attachmentResult';
    this.ws.send(JSON.stringify({ type, id: json.id, ...members }));
  });
};

// Room conversations on one connection: `roomMessage(fields)` sends an envelope; `serveRooms`
// answers the bridge's roomTurnAdmit, roomTurnComplete and roomCatchUp calls (each answer function
// gets the request and returns the members after `type` and `id`) and records the requests in
// `roomCalls`. The admit default remembers each session's nativeSessionId in `roomNatives`.
AgentsConnection.prototype.roomMessage = function (fields) {
  this.send({ type: 'roomMessage', ...fields });
};

AgentsConnection.prototype.serveRooms = function ({
  admit = () => ({ ok: true, outcome: { accepted: true } }),
  complete = (request) => ({
    ok: true,
    outcome: request.noContent ? { accepted: true, noContent: true } : { accepted: true, messageId: `pub-${request.attemptId}` },
  }),
  catchUp = () => ({ ok: true, messages: [], hasMore: false }),
} = {}) {
  this.roomCalls = [];
  this.roomNatives = this.roomNatives ?? new Map();
  const answers = { roomTurnAdmit: admit, roomTurnComplete: complete, roomCatchUp: catchUp };
  this.ws.on('message', (data) => {
    const text = data.toString('utf8');
    const json = safeParse(text);
    const answer = json && answers[json.type];
    if (!answer) return;
    this.roomCalls.push({ text, json });
    if (json.type === 'roomTurnAdmit') this.roomNatives.set(json.sessionId, json.nativeSessionId);
    Promise.resolve(answer(json)).then((members) => {
      if (members !== undefined) this.send({ type: `${json.type}Result`, id: json.id, ...members });
    });
  });
};

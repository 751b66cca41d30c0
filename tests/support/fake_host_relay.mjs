// A fake of the host-access relay, playing relay and publisher for the agent end. It serves
// `{prefix}/hosts/control` and `{prefix}/hosts/streams`, records every upgrade and every hello
// (with its member order), and hands each connection to the test's script, which answers as it
// likes: replies, tickets, pairing, close codes, binary or non-JSON text, silence. Helpers play
// the publisher's exec frames and its connect end (a TCP connection copied both ways, an empty
// binary frame for a finished side).
//
// Standalone:  const relay = await startFakeHostRelay({ prefix: '/ws' });  relay.base is the URL.
// Inside another server:  const relay = createFakeHostRelay({ prefix: '/ws' });
//                         server.on('upgrade', (req, socket, head) => relay.handleUpgrade(req, socket, head));
// Scripts:  relay.onControl = async (conn) => { ... };  relay.onStreams = async (conn) => { ... };
// Routing:  relay.route() instead plays the relay between a real publisher and real agents
//           (advertising hosts, requests and choices, claims, publications, stream pairing).

import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { WebSocketServer } from 'ws';

function safeParse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function waitUntil(owner, check, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    const tryNow = () => {
      let value;
      try {
        value = check();
      } catch (error) {
        clearTimeout(timer);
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

// One connection from the agent. The first message is its hello.
export class RelayConnection {
  constructor(ws, endpoint, index) {
    this.ws = ws;
    this.endpoint = endpoint; // "control" or "streams"
    this.index = index;
    this.messages = []; // { text, json, binary, data, at }
    this.pings = 0;
    this.answerPings = true;
    this.closed = false;
    this.closeCode = null;
    this.waiters = new Set();
    this.cursor = 1; // the hello is taken apart
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? '' : data.toString('utf8');
      this.messages.push({ text, json: isBinary ? undefined : safeParse(text), binary: isBinary, data, at: Date.now() });
      wakeAll(this);
    });
    ws.on('ping', (payload) => {
      this.pings++;
      if (this.answerPings) ws.pong(payload);
      wakeAll(this);
    });
    ws.on('pong', () => {
      this.pongs = (this.pongs ?? 0) + 1;
      wakeAll(this);
    });
    ws.on('close', (code) => {
      this.closed = true;
      this.closeCode = code;
      wakeAll(this);
    });
  }

  // The hello: { text, json, keys } (keys in the order they were written).
  helloMessage({ timeoutMs = 20000 } = {}) {
    return waitUntil(
      this,
      () => {
        const m = this.messages[0];
        if (m) return { text: m.text, json: m.json, keys: m.json ? Object.keys(m.json) : [] };
        if (this.closed) throw new Error(`${this.endpoint} connection closed before its hello`);
        return undefined;
      },
      'the hello',
      timeoutMs,
    );
  }

  // The next message after the hello and those already taken.
  next({ timeoutMs = 20000 } = {}) {
    return waitUntil(
      this,
      () => {
        if (this.cursor < this.messages.length) return this.messages[this.cursor++];
        if (this.closed) throw new Error(`${this.endpoint} connection closed (${this.closeCode}) before a message`);
        return undefined;
      },
      'a message',
      timeoutMs,
    );
  }

  waitClosed({ timeoutMs = 20000 } = {}) {
    return waitUntil(this, () => this.closed && { code: this.closeCode }, 'the close', timeoutMs);
  }

  waitPings(count, { timeoutMs = 20000 } = {}) {
    return waitUntil(this, () => this.pings >= count, `${count} pings`, timeoutMs);
  }

  // A ping from the relay, resolved once its pong arrived.
  async pingAndWaitPong({ timeoutMs = 20000 } = {}) {
    const before = this.pongs ?? 0;
    this.ws.ping();
    await waitUntil(this, () => (this.pongs ?? 0) > before, 'a pong', timeoutMs);
  }

  send(value) {
    this.ws.send(typeof value === 'string' ? value : JSON.stringify(value));
  }

  sendBinary(bytes) {
    this.ws.send(Buffer.from(bytes), { binary: true });
  }

  close(code) {
    if (code === undefined) this.ws.close();
    else this.ws.close(code);
  }

  drop() {
    this.ws.terminate();
  }

  // The stream hello's ticket.
  async ticket() {
    return (await this.helloMessage()).json.ticket;
  }

  // The publisher's end of an exec: takes the input frames until 'F' (unless `readInput` is false),
  // then sends `frames` (each a Buffer), in order. Returns the input frames it took.
  async playExec(frames, { readInput = true } = {}) {
    const input = [];
    if (readInput) {
      for (;;) {
        const m = await this.next();
        input.push(m.data);
        if (m.binary && m.data.length === 1 && m.data[0] === 0x46) break;
      }
    }
    for (const frame of frames) this.sendBinary(frame);
    return input;
  }

  // The publisher's connect end: a TCP connection to `port`, copied both ways; an empty binary
  // frame is a finished side. Resolves when both sides have finished.
  forwardTo(port) {
    return new Promise((resolve) => {
      const tcp = net.connect(port, '127.0.0.1');
      let fromAgentDone = false;
      let fromHostDone = false;
      const settle = () => {
        if (fromAgentDone && fromHostDone) resolve();
      };
      this.ws.on('message', (data, isBinary) => {
        if (!isBinary) return;
        if (data.length === 0) {
          tcp.end();
          fromAgentDone = true;
          settle();
        } else if (!tcp.write(data)) {
          this.ws.pause();
          tcp.once('drain', () => this.ws.resume());
        }
      });
      tcp.on('data', (chunk) => {
        this.ws.send(chunk, { binary: true });
      });
      tcp.on('end', () => {
        this.ws.send(Buffer.alloc(0), { binary: true });
        fromHostDone = true;
        settle();
      });
      tcp.on('error', () => this.ws.terminate());
      this.ws.on('close', () => tcp.destroy());
    });
  }
}

export function createFakeHostRelay({ prefix = '' } = {}) {
  const relay = {
    upgrades: [], // { endpoint, url, headers }
    connections: [],
    waiters: new Set(),
    // A script per endpoint; a connection without one is left alone (silent relay).
    onControl: undefined,
    onStreams: undefined,
    // Upgrades to these endpoints are never answered.
    holdUpgrades: new Set(),
    held: [],
  };
  const wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 16 * 1024 * 1024 });
  const base = prefix.replace(/\/+$/, '');

  relay.handleUpgrade = (request, socket, head) => {
    const url = new URL(request.url, 'http://fake');
    const endpoint = url.pathname === `${base}/hosts/control` ? 'control' : url.pathname === `${base}/hosts/streams` ? 'streams' : null;
    if (!endpoint) return false;
    relay.upgrades.push({ endpoint, url, headers: request.headers });
    wakeAll(relay);
    if (relay.holdUpgrades.has(endpoint)) {
      relay.held.push(socket);
      return true;
    }
    wss.handleUpgrade(request, socket, head, (ws) => {
      const conn = new RelayConnection(ws, endpoint, relay.connections.length);
      relay.connections.push(conn);
      wakeAll(relay);
      const script = endpoint === 'control' ? relay.onControl : relay.onStreams;
      if (script) {
        Promise.resolve()
          .then(() => script(conn))
          .catch((error) => {
            relay.scriptErrors.push(error);
            wakeAll(relay);
          });
      }
    });
    return true;
  };
  relay.scriptErrors = [];

  relay.connectionsOf = (endpoint) => relay.connections.filter((c) => c.endpoint === endpoint);
  // The `n`-th connection (from 0) to an endpoint.
  relay.connection = (endpoint, n = 0, { timeoutMs = 20000 } = {}) =>
    waitUntil(relay, () => relay.connectionsOf(endpoint)[n], `${endpoint} connection ${n}`, timeoutMs);
  relay.waitUpgrades = (count, { timeoutMs = 20000 } = {}) =>
    waitUntil(relay, () => relay.upgrades.length >= count && relay.upgrades, `${count} upgrades`, timeoutMs);
  relay.route = () => installRouting(relay);
  relay.reset = () => {
    relay.onControl = undefined;
    relay.onStreams = undefined;
    relay.holdUpgrades.clear();
  };
  relay.closeAll = () => {
    for (const conn of relay.connections) conn.ws.terminate();
    for (const socket of relay.held) socket.destroy();
    wss.close();
  };
  return relay;
}

export async function startFakeHostRelay({ prefix = '/ws' } = {}) {
  const relay = createFakeHostRelay({ prefix });
  const server = http.createServer((req, res) => {
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (request, socket, head) => {
    if (!relay.handleUpgrade(request, socket, head)) socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  relay.port = server.address().port;
  relay.base = `ws://127.0.0.1:${relay.port}${prefix}`;
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  relay.close = async () => {
    relay.closeAll();
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  };
  return relay;
}

// ---- routing mode ----
//
// Hosts advertise by name; an agent's ask becomes a "request" to its host, and the host's "allow"
// (or "decline") becomes the choice of both sides. A claim (by exposure, or by name and operation
// for a published or approved connect) is announced to the host as "claimed" and approved to the
// agent with the exposure's operation; withdrawn, stopped or unknown exposures are unavailable.
// Each "open" gets a ticket for each side; the two stream sockets are paired by ticket, told
// "ready", and their frames copied both ways.
export const ROUTED_AGENT = '5e0c9a7b-1d2e-4f3a-8b4c-5d6e7f8091a2';

function installRouting(relay) {
  const routing = { hosts: new Map(), requests: new Map(), exposures: new Map(), pairs: new Map(), log: [] };
  relay.routing = routing;
  const uuid = () => crypto.randomUUID();
  const sameOperation = (a, b) => a.kind === b.kind && (a.kind !== 'connect' || a.port === b.port);

  function hostControl(conn, hello) {
    const host = { conn, name: hello.name };
    routing.hosts.set(hello.name, host);
    conn.send({ type: 'advertised', host_proof: `proof-${uuid()}` });
    conn.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const frame = JSON.parse(data.toString());
      routing.log.push({ from: 'host', frame });
      switch (frame.type) {
        case 'ping':
          conn.send({ type: 'pong' });
          break;
        case 'publish': {
          const exposure = uuid();
          routing.exposures.set(exposure, { host, operation: frame.operation, agent: frame.agent });
          conn.send({ type: 'published', publisher: frame.publisher, exposure });
          break;
        }
        case 'withdraw':
          routing.exposures.delete(frame.exposure);
          break;
        case 'allow':
        case 'decline': {
          const request = routing.requests.get(frame.handle);
          if (!request) break;
          routing.requests.delete(frame.handle);
          const choice = frame.type === 'allow' ? 'approved' : 'declined';
          if (choice === 'approved') routing.exposures.set(frame.handle, { host, operation: request.operation });
          conn.send({ type: 'choice', handle: frame.handle, choice });
          request.conn.send({
            type: 'choice',
            choice,
            request_id: request.request_id,
            exposure: choice === 'approved' ? frame.handle : null,
          });
          break;
        }
        case 'stop':
          routing.exposures.delete(frame.handle);
          conn.send({ type: 'closed', handle: frame.handle, state: 'stopped' });
          break;
        default:
          break;
      }
    });
    conn.ws.on('close', () => {
      if (routing.hosts.get(hello.name) === host) routing.hosts.delete(hello.name);
      for (const [id, exposure] of routing.exposures) if (exposure.host === host) routing.exposures.delete(id);
    });
  }

  function agentControl(conn, hello) {
    if (hello.type === 'ask') {
      const host = routing.hosts.get(hello.name);
      if (!host) return conn.send({ type: 'unavailable' });
      const handle = uuid();
      routing.requests.set(handle, { conn, request_id: hello.request_id, operation: hello.operation });
      host.conn.send({
        type: 'request',
        handle,
        request_id: hello.request_id,
        agent: ROUTED_AGENT,
        session_id: hello.session_id,
        operation: hello.operation,
      });
      return undefined;
    }
    let id = hello.exposure;
    if (!id && hello.name !== undefined) {
      for (const [candidate, exposure] of routing.exposures)
        if (exposure.host.name === hello.name && sameOperation(exposure.operation, hello.operation)) id = candidate;
    }
    const exposure = id && routing.exposures.get(id);
    if (!exposure || !routing.hosts.has(exposure.host.name)) return conn.send({ type: 'unavailable' });
    exposure.host.conn.send({ type: 'claimed', handle: id, exposure: id, expires_at_ms: Date.now() + 600000 });
    conn.send({ type: 'approved', operation: exposure.operation });
    conn.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const frame = JSON.parse(data.toString());
      routing.log.push({ from: 'agent', frame });
      if (frame.type === 'ping') conn.send({ type: 'pong' });
      else if (frame.type === 'ready') exposure.host.conn.send({ type: 'ready', handle: id, port: frame.port });
      else if (frame.type === 'open') {
        if (!routing.exposures.has(id)) return conn.close(1008);
        const pair = { sides: [] };
        const agentTicket = uuid();
        const hostTicket = uuid();
        routing.pairs.set(agentTicket, pair);
        routing.pairs.set(hostTicket, pair);
        exposure.host.conn.send({ type: 'open', handle: id, ticket: hostTicket });
        conn.send({ type: 'open', client_id: frame.client_id, ticket: agentTicket });
      }
      return undefined;
    });
    return undefined;
  }

  relay.onControl = async (conn) => {
    const hello = (await conn.helloMessage()).json;
    if (hello.role === 'host') hostControl(conn, hello);
    else agentControl(conn, hello);
  };

  relay.onStreams = async (conn) => {
    const hello = (await conn.helloMessage()).json;
    const pair = routing.pairs.get(hello.ticket);
    if (!pair) return conn.close(1008);
    routing.pairs.delete(hello.ticket);
    pair.sides.push(conn);
    if (pair.sides.length < 2) return undefined;
    const [a, b] = pair.sides;
    for (const [from, to] of [
      [a, b],
      [b, a],
    ]) {
      from.ws.on('message', (data, isBinary) => {
        if (!isBinary) return;
        if (!to.ws.send(data, { binary: true })) {
          // ws buffers; back-pressure through the socket's drain.
        }
      });
      from.ws.on('close', () => to.ws.close());
    }
    a.send('ready');
    b.send('ready');
    return undefined;
  };
}

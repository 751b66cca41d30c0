// The ACP road of the fake product backend: each page socket on `/ws/acp?agent_id&token` is
// bridged to a real vrell-acp in WebSocket mode (`--ws-url` to the fake's `/ws`) whose workers
// are `acp_road_agent.mjs`. Like the backend, the fake sends `sessionSetup` before each
// `session/new` or `session/resume`, rewrites request ids per socket and native session ids to
// backend UUIDs, keeps rows {session_id, seq, role, acp} for `/sessions/{id}/messages` (newest
// first, cursors) and serves `/sessions/{id}`, `/setup` and `runtime-paths`. A prompt whose text
// starts "drop-after" loses its page socket after the first update; "drop-before" right after the
// prompt went on.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defaultSessions } from './fake_product_backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MODE_VARIABLES = [
  'VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL',
  'TELEGRAM_BOT_TOKEN', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'VRELL_AGENTS_API_KEY', 'VRELL_LOG', 'VRELL_SESSION_ID',
];

export async function startAcpRoad(fake, { agentId = 'a1', bin = path.join(process.env.VRELL_BIN_DIR ?? '', 'vrell-acp') } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'acp-road-'));
  const workerLog = path.join(dir, 'worker.log');
  const road = {
    initialize: [],
    setups: [],
    rows: [],
    native: new Map(), // backend session id -> native id
    backend: new Map(), // native id -> backend session id
    bridge: null,
    pending: new Map(), // bridge id -> { page, id, method, session }
    agentRequests: new Map(), // page-side id -> { bridgeId }
    pages: new Map(), // backend session id -> page socket
    nextId: 1000,
    // A promise the fake awaits before passing a page's `initialize` on (to hold a page on its first stage).
    initializeGate: null,
    workerLog: () => (existsSync(workerLog) ? readFileSync(workerLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
  };
  let bridgeReady;
  const connected = new Promise((resolve) => { bridgeReady = resolve; });
  fake.socket('/ws', (ws) => {
    road.bridge = ws;
    ws.on('message', (data) => fromBridge(JSON.parse(data.toString())));
    bridgeReady();
  });
  const env = { ...process.env, WORKER_LOG: workerLog };
  for (const name of MODE_VARIABLES) delete env[name];
  const child = spawn(bin, ['--ws-url', `${fake.wsOrigin}/ws`, '--agent-command', process.execPath, `--agent-arg=${path.join(here, 'acp_road_agent.mjs')}`], {
    env, cwd: dir, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (c) => (output += c));
  child.stderr.on('data', (c) => (output += c));
  const exited = once(child, 'exit');
  road.output = () => output;

  const toPage = (session) => road.pages.get(session);
  // Each set-up the fake sends is recorded, and its session gets its routes.
  const addSetup = (entry) => {
    road.setups.push(entry);
    fake.routeSession(entry.sessionId);
  };
  const row = (session, role, acp) => road.rows.push({ session_id: session, seq: road.rows.length + 1, role, acp });
  const rewrite = (params, map) => (params && typeof params.sessionId === 'string' && map.has(params.sessionId)
    ? { ...params, sessionId: map.get(params.sessionId) } : params);

  function fromBridge(m) {
    if (m.type && !m.jsonrpc) return; // envelopes (hello, snapshots) need no answer here
    if (m.method && m.id !== undefined) {
      // The agent asks the page (permission, form): a page-side id of our own.
      const params = rewrite(m.params, road.backend);
      const page = toPage(params?.sessionId);
      const pageId = `agent-${road.nextId++}`;
      road.agentRequests.set(pageId, { bridgeId: m.id });
      if (page) page.send(JSON.stringify({ jsonrpc: '2.0', id: pageId, method: m.method, params }));
      return;
    }
    if (m.method) {
      const params = rewrite(m.params, road.backend);
      if (m.method === 'session/update') row(params.sessionId, 'assistant', { method: m.method, params });
      const page = toPage(params?.sessionId);
      page?.send(JSON.stringify({ jsonrpc: '2.0', method: m.method, params }));
      if (page?.dropAfterFirst && m.method === 'session/update') {
        page.dropAfterFirst = false;
        page.close(4000, 'dropped');
      }
      return;
    }
    const waiter = road.pending.get(m.id);
    if (!waiter) return;
    road.pending.delete(m.id);
    let result = m.result;
    if (waiter.method === 'session/new' && result?.sessionId) {
      road.native.set(waiter.session, result.sessionId);
      road.backend.set(result.sessionId, waiter.session);
      road.pages.set(waiter.session, waiter.page);
      result = { ...result, sessionId: waiter.session };
    }
    if (waiter.method === 'session/prompt' && result?.stopReason) row(waiter.session, 'assistant', { stopReason: result.stopReason });
    if (waiter.page.readyState === 1) waiter.page.send(JSON.stringify({ jsonrpc: '2.0', id: waiter.id, ...(m.error ? { error: m.error } : { result }) }));
  }

  fake.socket('/ws/acp', (page) => {
    page.on('message', async (data) => {
      await connected;
      const m = JSON.parse(data.toString());
      if (m.id !== undefined && !m.method) {
        const asked = road.agentRequests.get(m.id);
        if (!asked) return;
        road.agentRequests.delete(m.id);
        road.bridge.send(JSON.stringify({ jsonrpc: '2.0', id: asked.bridgeId, ...(m.error ? { error: m.error } : { result: m.result }) }));
        return;
      }
      if (m.method === 'initialize') {
        road.initialize.push(m.params);
        await road.initializeGate;
      }
      const bridgeId = road.nextId++;
      let session = m.params?.sessionId ?? null;
      if (m.method === 'session/new') {
        session = randomUUID();
        addSetup({ sessionId: session, nativeSessionId: null });
        road.bridge.send(JSON.stringify({ type: 'sessionSetup', requestId: bridgeId, connectionId: randomUUID(), sessionId: session, nativeSessionId: null, source: null }));
      }
      if (m.method === 'session/resume') {
        const native = road.native.get(session);
        if (!native) {
          page.send(JSON.stringify({ jsonrpc: '2.0', id: m.id, error: { code: -32002, message: 'Session not found' } }));
          return;
        }
        road.pages.set(session, page);
        addSetup({ sessionId: session, nativeSessionId: native });
        road.bridge.send(JSON.stringify({ type: 'sessionSetup', requestId: bridgeId, connectionId: randomUUID(), sessionId: session, nativeSessionId: native, source: null }));
      }
      if (session && road.native.has(session)) road.pages.set(session, page);
      if (m.method === 'session/prompt') {
        row(session, 'user', { method: m.method, params: m.params });
        const text = (m.params.prompt ?? []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
        if (text.startsWith('drop-after')) page.dropAfterFirst = true;
        if (text.startsWith('drop-before')) setImmediate(() => page.close(4000, 'dropped'));
      }
      const params = rewrite(m.params, road.native);
      if (m.id === undefined) {
        road.bridge.send(JSON.stringify({ jsonrpc: '2.0', method: m.method, params }));
        return;
      }
      road.pending.set(bridgeId, { page, id: m.id, method: m.method, session });
      road.bridge.send(JSON.stringify({ jsonrpc: '2.0', id: bridgeId, method: m.method, params }));
    });
  });

  fake.answer(`/agents/deployments/${agentId}/runtime-paths`, { body: { cwd: dir } });
  // The session catalogue: a full read (100 a page) lists the sessions set up through the road as
  // made by this app; the newest-session read keeps the fake's default answer.
  fake.answer('/agents/sessions', {
    handle(request) {
      const q = new URLSearchParams(request.query);
      if (q.get('limit') !== '100' || q.get('agent_id') !== agentId) return { body: defaultSessions };
      const ids = [...new Set(road.setups.map((s) => s.sessionId))].reverse();
      return { body: { items: ids.map((id) => ({ id, agent_id: agentId, source: 'frontend' })), has_more: false, next_cursor: null } };
    },
  });
  // Every session's routes: the record, the set-up (404 for one the fake never saw), the transcript.
  const sessionRoute = (handle) => ({ handle: (request) => handle(request.path.split('/')[3], request) });
  fake.routeSession = (session) => {
    fake.answer(`/agents/sessions/${session}`, sessionRoute((id) => ({ body: { id, agent_id: agentId, import_outcome: 'empty' } })));
    fake.answer(`/agents/sessions/${session}/setup`, sessionRoute((id) => (road.native.has(id)
      ? { body: { session_id: id, agent_id: agentId, setup: { cwd: dir, mcpServers: [] } } } : { status: 404, body: { detail: 'Session not found' } })));
    fake.answer(`/agents/sessions/${session}/messages`, sessionRoute((id, request) => {
      const q = new URLSearchParams(request.query);
      const limit = Number(q.get('limit') ?? 20);
      const before = q.get('cursor') ? Number(q.get('cursor')) : Infinity;
      const rows = road.rows.filter((r) => r.session_id === id && r.seq < before);
      const page = rows.slice(-limit);
      const more = rows.length > page.length;
      return { body: { items: page, has_more: more, next_cursor: more ? String(page[0].seq) : null } };
    }));
  };
  await connected;
  road.close = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  road.cwd = dir;
  return road;
}

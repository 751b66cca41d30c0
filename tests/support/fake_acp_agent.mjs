// A fixture agent on the ACP SDK behind the fake backend's `/ws/acp`: one SDK connection per
// socket, sessions that outlive sockets (so they can be resumed), a `model` option, and turns
// driven by the prompt's text:
//   "hello"       three chunks 30 ms apart, then end_turn
//   "touch"       asks permission for "touch a file" (Allow "yes" / Reject "no"), reports the answer
//   "form"        sends `elicitation/create` with a Name (required) and Age (integer ≥ 0) form
//   "usage"       a usage update of 150000 of 100000 tokens
//   "stall"       no update until cancelled
//   "drop-after"  one chunk, then the fake drops the socket; the turn ends later in history only
//   "drop-before" the fake drops the socket before any update
//   "publish URL" a tool call that completes with the text URL (an artifact reference)
// Every prompt is echoed first as a `user_message_chunk` carrying its message id (`m-{seq}`), and
// sessions offer the native modes "ask" and "code".
// It records every call in `agent.log` and every transcript row in `agent.rows` (the fake's
// `/sessions/{id}/messages`, newest first with cursors, and `/sessions/{id}`).
import { agent as sdkAgent, methods, ndJsonStream } from '@agentclientprotocol/sdk';
import { defaultSessions } from './fake_product_backend.mjs';

const MODELS = [{ value: 'm1', name: 'Model one' }, { value: 'm2', name: 'Model two' }];

export function serveAcpAgent(fake, { path = '/ws/acp', agentId = 'a1', cwd = '/work/agent' } = {}) {
  const state = {
    log: [],
    rows: [],
    sessions: new Map(), // id -> { model, cancelled }
    sockets: [],
    nextSession: 1,
    initialize: [],
    finishDropped: null,
    // A promise the fixture awaits before answering `initialize` (to hold a page on its first stage).
    initializeGate: null,
    scripts: {},
  };
  const modes = (s) => ({ currentModeId: s.mode, availableModes: [{ id: 'ask', name: 'Ask' }, { id: 'code', name: 'Code' }] });
  const options = (s) => [{ id: 'model', name: 'Model', type: 'select', currentValue: s.model, options: MODELS }];
  const row = (sessionId, role, acp) => state.rows.push({ session_id: sessionId, seq: state.rows.length + 1, role, acp });
  const chunk = (sessionId, text) => ({ method: 'session/update', params: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } });

  fake.socket(path, (ws, record) => {
    state.sockets.push(ws);
    const encoder = new TextEncoder();
    const decoder = new TextDecoder();
    let closed = false;
    const readable = new ReadableStream({
      start(controller) {
        ws.on('message', (data) => controller.enqueue(encoder.encode(`${data.toString()}\n`)));
        ws.on('close', () => {
          closed = true;
          try { controller.close(); } catch { /* closed already */ }
        });
      },
    });
    let pending = '';
    const writable = new WritableStream({
      write(bytes) {
        pending += decoder.decode(bytes, { stream: true });
        let at;
        while ((at = pending.indexOf('\n')) >= 0) {
          const line = pending.slice(0, at);
          pending = pending.slice(at + 1);
          if (line.trim() && !closed) ws.send(line);
        }
      },
    });
    const app = sdkAgent({ name: 'fixture-agent' })
      .onRequest(methods.agent.initialize, async ({ params }) => {
        await state.initializeGate;
        state.initialize.push(params);
        state.log.push({ method: 'initialize', query: record.query });
        return { protocolVersion: params.protocolVersion, agentCapabilities: { loadSession: false, sessionCapabilities: { resume: {} } }, agentInfo: { name: 'fixture-agent', version: '1.0.0' } };
      })
      .onRequest(methods.agent.session.new, ({ params }) => {
        const id = `native-${state.nextSession++}`;
        const s = { model: 'm1', mode: 'ask' };
        state.sessions.set(id, s);
        state.log.push({ method: 'session/new', cwd: params.cwd, sessionId: id });
        fake.routeSession(id);
        return { sessionId: id, configOptions: options(s), modes: modes(s) };
      })
      .onRequest(methods.agent.session.resume, ({ params }) => {
        state.log.push({ method: 'session/resume', sessionId: params.sessionId, cwd: params.cwd });
        const s = state.sessions.get(params.sessionId);
        if (!s) throw Object.assign(new Error('Session not found'), { code: -32002 });
        return { configOptions: options(s), modes: modes(s) };
      })
      .onRequest(methods.agent.session.setMode, ({ params }) => {
        state.log.push({ method: 'session/set_mode', modeId: params.modeId });
        state.sessions.get(params.sessionId).mode = params.modeId;
        return {};
      })
      .onRequest(methods.agent.session.setConfigOption, ({ params }) => {
        state.log.push({ method: 'session/set_config_option', configId: params.configId, value: params.value });
        const s = state.sessions.get(params.sessionId);
        s.model = params.value;
        return { configOptions: options(s) };
      })
      .onNotification(methods.agent.session.cancel, ({ params }) => {
        state.log.push({ method: 'session/cancel', sessionId: params.sessionId });
        const s = state.sessions.get(params.sessionId);
        if (s) {
          s.cancelled = true;
          s.onCancel?.();
        }
      })
      .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
        const text = params.prompt.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
        const sessionId = params.sessionId;
        const s = state.sessions.get(sessionId);
        s.cancelled = false;
        state.log.push({ method: 'session/prompt', sessionId, prompt: params.prompt, model: s.model, mode: s.mode });
        row(sessionId, 'user', { method: 'session/prompt', params: { sessionId, prompt: params.prompt } });
        const messageId = `m-${state.rows.length}`;
        state.rows.at(-1).message_id = messageId;
        if (!closed) {
          await client.notify(methods.client.session.update, {
            sessionId, update: { sessionUpdate: 'user_message_chunk', content: { type: 'text', text }, messageId },
          }).catch(() => {});
        }
        const say = async (t) => {
          const frame = chunk(sessionId, t);
          row(sessionId, 'assistant', frame);
          if (!closed) await client.notify(methods.client.session.update, frame.params).catch(() => {});
        };
        const end = (stopReason = 'end_turn') => {
          row(sessionId, 'assistant', { stopReason });
          return { stopReason };
        };
        const first = text.split(/\s/)[0];
        if (first === 'hello') {
          for (const part of ['Hel', 'lo ', 'there']) {
            await say(part);
            // Paced, so a page paints each chunk on its own even when a loaded machine delays its frames
            // (the conversation renders once per animation frame, however many chunks came in it).
            await new Promise((resolve) => setTimeout(resolve, 300));
          }
          return end();
        }
        if (first === 'touch') {
          const answer = await client.request(methods.client.session.requestPermission, {
            sessionId, toolCall: { toolCallId: 'call-1', title: 'touch a file', kind: 'edit' },
            options: [{ optionId: 'yes', name: 'Allow', kind: 'allow_once' }, { optionId: 'no', name: 'Reject', kind: 'reject_once' }],
          });
          state.log.push({ method: 'permission-answer', answer });
          await say(JSON.stringify(answer));
          return end(s.cancelled ? 'cancelled' : 'end_turn');
        }
        if (first === 'form') {
          const answer = await client.request('elicitation/create', {
            sessionId, mode: 'form', message: 'Tell me about you',
            requestedSchema: {
              type: 'object', required: ['name'],
              properties: { name: { type: 'string', title: 'Name' }, age: { type: 'integer', title: 'Age', minimum: 0 } },
            },
          });
          state.log.push({ method: 'elicitation-answer', answer });
          await say(JSON.stringify(answer));
          return end(s.cancelled ? 'cancelled' : 'end_turn');
        }
        if (first === 'publish') {
          const url = text.split(/\s+/)[1];
          const update = (u) => (closed ? Promise.resolve() : client.notify(methods.client.session.update, { sessionId, update: u }).catch(() => {}));
          await update({ sessionUpdate: 'tool_call', toolCallId: 'pub-1', title: 'Publish', status: 'in_progress' });
          await update({ sessionUpdate: 'tool_call_update', toolCallId: 'pub-1', status: 'completed', content: [{ type: 'content', content: { type: 'text', text: `Published ${url}` } }] });
          return end();
        }
        if (first === 'usage') {
          if (!closed) await client.notify(methods.client.session.update, { sessionId, update: { sessionUpdate: 'usage_update', used: 150000, size: 100000 } });
          return end();
        }
        if (first === 'stall') {
          await new Promise((resolve) => {
            s.onCancel = resolve;
          });
          return end('cancelled');
        }
        if (first === 'drop-after') {
          await say('working');
          ws.close(4000, 'dropped');
          await new Promise((resolve) => {
            state.finishDropped = resolve;
            s.onCancel = resolve;
          });
          await say(' done');
          return end(s.cancelled ? 'cancelled' : 'end_turn');
        }
        if (first === 'drop-before') {
          ws.close(4000, 'dropped');
          return end();
        }
        // Turns a test adds: `agent.scripts[word]({ sessionId, client, say, notify })` returns the stop reason.
        if (Object.hasOwn(state.scripts, first)) {
          const notify = (method, p) => (closed ? Promise.resolve() : client.notify(method, p).catch(() => {}));
          return end(await state.scripts[first]({ sessionId, client, say, notify, state: s }) ?? 'end_turn');
        }
        await say(`echo: ${text}`);
        return end();
      });
    app.connect(ndJsonStream(writable, readable));
  });

  fake.answer(`/agents/deployments/${agentId}/runtime-paths`, { body: { cwd } });
  // The session catalogue: a full read (100 a page) lists the agent's sessions as made by this
  // app; the newest-session read (limit 1) keeps the fake's default answer.
  fake.answer('/agents/sessions', {
    handle(request) {
      const q = new URLSearchParams(request.query);
      if (q.get('limit') !== '100' || q.get('agent_id') !== agentId) return { body: defaultSessions };
      return { body: { items: [...state.sessions.keys()].reverse().map((id) => ({ id, agent_id: agentId, source: 'frontend' })), has_more: false, next_cursor: null } };
    },
  });
  // The runner file transport: writes arrive as chunks {op, path, offset, total, data, final}.
  state.files = new Map();
  fake.answer(`/agents/deployments/${agentId}/files/token`, {
    body: { transport: 'runner', executor: 'process', max_bytes: 52428800, chunk_bytes: 4 },
  });
  fake.answer(`/agents/deployments/${agentId}/files/transfer`, {
    handle(request) {
      const chunk = JSON.parse(request.body.toString('utf8'));
      if (chunk.op !== 'write' || typeof chunk.path !== 'string' || chunk.path.includes('..')) return { status: 400, body: { detail: 'bad transfer' } };
      const previous = state.files.get(chunk.path) ?? Buffer.alloc(0);
      if (chunk.offset !== previous.length) return { status: 409, body: { detail: 'offset mismatch' } };
      state.files.set(chunk.path, Buffer.concat([previous, Buffer.from(chunk.data, 'base64')]));
      return { body: { written: previous.length + Buffer.from(chunk.data, 'base64').length } };
    },
  });
  // A session's routes: its record, its set-up and its transcript (newest first: a page of
  // `limit` rows before `cursor`, a seq). `failures` transcript reads fail with 500 first.
  // `capabilities` is the answer of `/sessions/{id}/capabilities` (by default: not observed yet).
  fake.routeSession = (sessionId, { repeatCursor = false, failures = 0, importOutcome = null, capabilities = null, record = {} } = {}) => {
    let failing = failures;
    fake.answer(`/agents/sessions/${sessionId}/capabilities`, {
      body: capabilities ?? { session_id: sessionId, agent_id: agentId, status: 'unknown', prompt_capabilities: null },
    });
    fake.answer(`/agents/sessions/${sessionId}`, { body: { id: sessionId, agent_id: agentId, import_outcome: importOutcome, ...record } });
    fake.answer(`/agents/sessions/${sessionId}/setup`, { body: { session_id: sessionId, agent_id: agentId, setup: { cwd, mcpServers: [] } } });
    fake.answer(`/agents/sessions/${sessionId}/messages`, {
      handle(request) {
        if (failing > 0) {
          failing -= 1;
          return { status: 500, body: { detail: 'history store down' } };
        }
        const q = new URLSearchParams(request.query);
        const limit = Number(q.get('limit') ?? 20);
        const before = q.get('cursor') ? Number(q.get('cursor')) : Infinity;
        const rows = state.rows.filter((r) => r.session_id === sessionId && r.seq < before);
        const page = rows.slice(-limit);
        const more = rows.length > page.length;
        const cursor = repeatCursor && q.get('cursor') ? q.get('cursor') : more ? String(page[0].seq) : null;
        return { body: { items: page, has_more: more || (repeatCursor && Boolean(q.get('cursor'))), next_cursor: cursor } };
      },
    });
  };
  return state;
}

// The built vrell-acp and the lifetime of the agents it runs: an agent that exits while a process
// it left behind holds its output open does not hang the bridge (stdio) or its worker slot
// (WebSocket mode), and no agent outlives a bridge that is killed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import {
  baseEnv,
  bridgeBin,
  callbackAgent,
  killBridgeAndAgents,
  pidsOf,
  running,
  startStdio,
  until,
} from './callback_support.mjs';

// vrell-acp in WebSocket mode with the callback agent as its workers, its first connection's
// initialize answered.
async function startPool(t, env = {}) {
  const backend = await startFakeAgentsBackend();
  const dir = mkdtempSync(path.join(tmpdir(), 'acp-lifetime-'));
  const pids = path.join(dir, 'pids');
  const child = spawn(bridgeBin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${callbackAgent}`], {
    env: { ...baseEnv(), AGENT_PIDS: pids, ...env },
    cwd: dir,
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const exited = once(child, 'exit');
  t.after(async () => {
    await killBridgeAndAgents(child, exited, pids);
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  await conn.nextMessage();
  let nextId = 100;
  const pool = {
    child,
    exited,
    pids,
    conn,
    async request(method, params) {
      const id = nextId++;
      conn.send({ jsonrpc: '2.0', id, method, params });
      return conn.response(id);
    },
    async openSession() {
      const id = nextId++;
      conn.send({ type: 'sessionSetup', requestId: id, connectionId: randomUUID(), sessionId: randomUUID(), nativeSessionId: null, source: null });
      conn.send({ jsonrpc: '2.0', id, method: 'session/new', params: { cwd: dir, mcpServers: [] } });
      return conn.response(id);
    },
  };
  const init = await pool.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
  assert.ok(init.result, JSON.stringify(init));
  return pool;
}

test('an agent that exits while a grandchild holds its output ends the stdio bridge', async (t) => {
  const acp = await startStdio(t);
  acp.send('session/prompt', { sessionId: acp.sessionId, prompt: [{ type: 'text', text: 'orphan' }] });
  await until(() => pidsOf(acp.pids, 'grandchild').length === 1, 10000, 'the grandchild');
  const [grandchild] = pidsOf(acp.pids, 'grandchild');
  const timer = setTimeout(() => acp.child.kill('SIGKILL'), 15000);
  const [code, signal] = await acp.exited;
  clearTimeout(timer);
  assert.deepEqual([code, signal], [0, null], `the bridge hung on the open output; stderr: ${acp.stderr()}`);
  // The grandchild still runs: only the bridge's wait for it ended.
  assert.ok(running(grandchild));
});

test('a worker that exits while a grandchild holds its output is failed and its slot freed', async (t) => {
  const pool = await startPool(t, { VRELL_ACP_MAX_WORKERS: '1' });
  const first = await pool.openSession();
  assert.ok(first.result, JSON.stringify(first));
  const failed = await pool.request('session/prompt', { sessionId: first.result.sessionId, prompt: [{ type: 'text', text: 'orphan' }] });
  assert.deepEqual(failed.error, { code: -32603, message: 'Native worker exited; request outcome uncertain' });
  assert.equal(pidsOf(pool.pids, 'grandchild').length, 1);
  // The one slot is free again: a new session gets a worker that answers.
  const second = await pool.openSession();
  assert.ok(second.result, JSON.stringify(second));
  const answer = await pool.request('session/prompt', { sessionId: second.result.sessionId, prompt: [{ type: 'text', text: 'hello' }] });
  assert.equal(answer.result?.stopReason, 'end_turn', JSON.stringify(answer));
});

// Agents that stay after their input ends, as some do; the bridge is killed outright.
for (const mode of ['stdio', 'WebSocket']) {
  test(`no agent outlives a vrell-acp killed with SIGKILL (${mode} mode)`, async (t) => {
    const env = { AGENT_LINGER: '1' };
    let bridge;
    if (mode === 'stdio') {
      bridge = await startStdio(t, env);
    } else {
      bridge = await startPool(t, env);
      const session = await bridge.openSession();
      assert.ok(session.result, JSON.stringify(session));
    }
    const agents = pidsOf(bridge.pids, 'agent');
    assert.ok(agents.length >= 1);
    assert.ok(agents.every(running));
    bridge.child.kill('SIGKILL');
    await bridge.exited;
    await until(() => !agents.some(running), 5000, `the agents ${agents.filter(running)} to end`);
  });
}

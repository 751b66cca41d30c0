// vrell-acp in WebSocket mode against the fake backend, with the echo agent and one session open:
// the start the round-trip benches share.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const agentScript = path.join(here, 'echo_agent.mjs');

// `close()` ends the bridge and the backend; it runs on a failed start too.
export async function openBridgedSession(bin) {
  const backend = await startFakeAgentsBackend();
  const child = spawn(bin, ['--ws-url', backend.url, '--agent-command', process.execPath, `--agent-arg=${agentScript}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, VRELL_LOG: 'error' },
  });
  const close = async () => {
    child.kill('SIGKILL');
    await backend.close();
  };
  try {
    const conn = await backend.nextConnection();
    await conn.nextMessage();
    let id = 0;
    const nextId = () => ++id;
    const call = async (method, params) => {
      const n = nextId();
      conn.send({ jsonrpc: '2.0', id: n, method, params });
      return conn.response(n, { timeoutMs: 120000 });
    };
    await call('initialize', { protocolVersion: 1, clientCapabilities: {} });
    conn.send({ type: 'sessionSetup', requestId: id + 1, connectionId: randomUUID(), sessionId: randomUUID(), nativeSessionId: null, source: null });
    const { result } = await call('session/new', { cwd: here, mcpServers: [] });
    return { child, conn, call, nextId, sessionId: result.sessionId, close };
  } catch (error) {
    await close();
    throw error;
  }
}

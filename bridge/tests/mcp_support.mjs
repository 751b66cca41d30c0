// The built vrell-acp in WebSocket mode with its loopback MCP server, in front of the fake agents
// backend (the link) and the fake product backend (the agents API), plus raw HTTP helpers.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, readFileSync, rmSync, existsSync, writeFileSync, mkdirSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
const agent = path.join(here, 'agents', 'mcp_agent.mjs');

const modeVariables = [
  'VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL',
  'TELEGRAM_BOT_TOKEN', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'VRELL_AGENTS_API_KEY', 'VRELL_LOG',
  'VRELL_ACP_TEST_DURATIONS', 'VRELL_SESSION_ID', 'VRELL_ACP_MCP_PORT', 'VRELL_ACP_MCP_SERVER', 'VRELL_AGENTS_API_BASE',
  'VRELL_HOST_RUNTIME_PROOF', 'VRELL_ACP_CONTEXT_DEBUG', 'VRELL_HOME',
];

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Resolves once a TCP connection to the port succeeds.
export async function waitForPort(port, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`port ${port} never accepted a connection`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// One bridge with the MCP listener's environment. `env` overrides; a value of undefined removes.
// `upgradeHandlers` go to the fake agents backend (fakes on its port, such as the host relay).
// `fileLimit` runs it with that many descriptors at most.
export async function startBridge({ key = 'test-key', env = {}, port, listening = true, upgradeHandlers = [], checkBearer = false, fileLimit } = {}) {
  const backend = await startFakeAgentsBackend({ upgradeHandlers });
  const product = await startFakeProductBackend(checkBearer ? { token: key } : {});
  const dir = mkdtempSync(path.join(tmpdir(), 'mcp-server-'));
  const agentLog = path.join(dir, 'agent.log');
  const mcpPort = port ?? (await freePort());
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  const childEnv = {
    ...base,
    VRELL_AGENTS_API_KEY: key,
    VRELL_ACP_MCP_PORT: String(mcpPort),
    VRELL_AGENTS_API_BASE: product.apiBase,
    MCP_AGENT_LOG: agentLog,
    ...env,
  };
  for (const [name, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[name];
  // The host adds its MCP servers only for an agent launched as `opencode`.
  mkdirSync(path.join(dir, 'bin'));
  const launcher = path.join(dir, 'bin', 'opencode');
  writeFileSync(launcher, `#!/bin/sh\nexec '${process.execPath}' '${agent}' "$@"\n`, { mode: 0o755 });
  const args = ['--ws-url', backend.url, '--agent-command', launcher];
  const [command, commandArgs] = fileLimit === undefined
    ? [bridgeBin, args]
    : ['/bin/sh', ['-c', `ulimit -n ${Number(fileLimit)} && exec "$0" "$@"`, bridgeBin, ...args]];
  const child = spawn(command, commandArgs, {
    env: childEnv,
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const outputWaiters = new Set();
  const collect = (chunk) => {
    output += chunk;
    for (const waiter of [...outputWaiters]) waiter();
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', collect);
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', collect);
  const exited = once(child, 'exit');
  const conn = await backend.nextConnection();
  await conn.nextMessage();
  let nextId = 100;
  const bridge = {
    port: mcpPort,
    key,
    backend,
    product,
    conn,
    dir,
    child,
    output: () => output,
    // Resolves when the output holds `text`.
    waitForOutput(text, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (output.includes(text)) {
            outputWaiters.delete(check);
            clearTimeout(timer);
            resolve(output);
          }
        };
        const timer = setTimeout(() => {
          outputWaiters.delete(check);
          reject(new Error(`no "${text}" in output:\n${output}`));
        }, timeoutMs);
        outputWaiters.add(check);
        check();
      });
    },
    async request(method, params) {
      const id = nextId++;
      conn.send({ jsonrpc: '2.0', id, method, params });
      return conn.response(id);
    },
    // A session set-up through the backend; gives the MCP servers the agent was handed.
    async sessionServers() {
      const id = nextId++;
      conn.send({ type: 'sessionSetup', requestId: id, connectionId: randomUUID(), sessionId: randomUUID(), nativeSessionId: null, source: null });
      conn.send({ jsonrpc: '2.0', id, method: 'session/new', params: { cwd: dir, mcpServers: [] } });
      const answer = await conn.response(id);
      if (!answer.result) throw new Error(JSON.stringify(answer));
      const lines = existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean) : [];
      return JSON.parse(lines.at(-1));
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
      await backend.close();
      await product.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  const init = await bridge.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
  if (!init.result) throw new Error(JSON.stringify(init));
  if (listening) await waitForPort(mcpPort);
  return bridge;
}

// One raw HTTP/1.1 request on a fresh connection. `headers` replace the defaults; a header set to
// undefined is left out.
export function raw(port, { method = 'POST', path: target = '/mcp', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const all = { host: `127.0.0.1:${port}`, ...headers };
    for (const [name, value] of Object.entries(all)) if (value === undefined) delete all[name];
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: all, agent: false, setHost: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

// The JSON-RPC message of a one-event stream answer.
export function eventData(body) {
  const line = body.split('\n').find((l) => l.startsWith('data: '));
  if (!line) throw new Error(`no data line in ${JSON.stringify(body)}`);
  return JSON.parse(line.slice(6));
}

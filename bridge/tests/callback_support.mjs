// The built vrell-acp in stdio mode in front of callback_agent.mjs: a line client on the bridge's
// stdin and stdout, and a look at processes by pid.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
export const callbackAgent = path.join(here, 'agents', 'callback_agent.mjs');

export const modeVariables = [
  'VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL',
  'TELEGRAM_BOT_TOKEN', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'VRELL_AGENTS_API_KEY', 'VRELL_LOG',
  'VRELL_ACP_TEST_DURATIONS', 'VRELL_SESSION_ID',
];

export function baseEnv() {
  const env = { ...process.env };
  for (const name of modeVariables) delete env[name];
  return env;
}

// Whether a process of that pid still runs (a zombie counts as ended).
export function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The pids the agent wrote to its AGENT_PIDS file, by kind ("agent", "grandchild").
export function pidsOf(file, kind) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.startsWith(`${kind} `))
    .map((line) => Number(line.split(' ')[1]));
}

// Kills the bridge (unless it has ended) and every agent and grandchild listed in `pids`.
export async function killBridgeAndAgents(child, exited, pids) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await exited;
  }
  for (const pid of [...pidsOf(pids, 'agent'), ...pidsOf(pids, 'grandchild')]) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// vrell-acp in stdio mode with the callback agent; a client that sends requests and collects
// what comes back. Everything it started is ended after the test.
export async function startStdio(t, env = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'acp-callbacks-'));
  const pids = path.join(dir, 'pids');
  const child = spawn(bridgeBin, ['--agent-command', process.execPath, `--agent-arg=${callbackAgent}`], {
    env: { ...baseEnv(), AGENT_PIDS: pids, ...env },
    cwd: dir,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = once(child, 'exit');
  const messages = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    messages.push(message);
    for (const waiter of [...waiters]) waiter();
  });
  t.after(async () => {
    await killBridgeAndAgents(child, exited, pids);
    rmSync(dir, { recursive: true, force: true });
  });
  let nextId = 1;
  const client = {
    child,
    dir,
    pids,
    exited,
    stderr: () => stderr,
    messages,
    // Waits for the first message after `from` that `match` accepts.
    next(match, from = 0, timeoutMs = 20000) {
      return new Promise((resolve, reject) => {
        const look = () => {
          const found = messages.slice(from).find(match);
          if (!found) return false;
          waiters.splice(waiters.indexOf(look), 1);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(look), 1);
          reject(new Error(`no such message; stderr: ${stderr}`));
        }, timeoutMs);
        waiters.push(look);
        look();
      });
    },
    async request(method, params) {
      const id = nextId++;
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
      return client.next((m) => m.id === id && m.method === undefined);
    },
    send(method, params) {
      const id = nextId++;
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
      return id;
    },
    // Has the agent send one request to its client; the answer it got.
    async callback(sessionId, method, params) {
      const mark = messages.length;
      const answer = await client.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: `call ${JSON.stringify({ method, params })}` }] });
      if (!answer.result) throw new Error(JSON.stringify(answer));
      const update = messages.slice(mark).find((m) => m.method === 'session/update');
      return JSON.parse(update.params.update.content.text);
    },
  };
  const init = await client.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
  if (!init.result) throw new Error(JSON.stringify(init));
  const session = await client.request('session/new', { cwd: dir, mcpServers: [] });
  client.sessionId = session.result.sessionId;
  return client;
}

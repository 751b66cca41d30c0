// What the chat bridge's node tests share: the built vrell-acp with Slack enabled in front of the
// fake Slack and the fake agents backend (which answers every session allocation), and what the
// agents logged.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { startFakeSlack } from '../../tests/support/fake_slack.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
export const agentScript = path.join(here, 'agents', 'chat_agent.mjs');
export const BOT_TOKEN = 'xoxb-secret-bot-token';
export const APP_TOKEN = 'xapp-secret-app-token';

const modeVariables = [
  'VRELL_ACP_WS_URL', 'VRELL_ACP_AGENT_COMMAND', 'VRELL_ACP_AGENT_ARGS', 'MIREL_PRIVATE_KEY', 'MIREL_RELAY_URL',
  'TELEGRAM_BOT_TOKEN', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'VRELL_AGENTS_API_KEY', 'VRELL_LOG',
  'VRELL_ACP_TEST_DURATIONS', 'VRELL_SESSION_ID', 'VRELL_ACP_IDLE_TIMEOUT', 'VRELL_ACP_ACTIVE_WORKERS', 'VRELL_ACP_MAX_WORKERS',
];

export const conversationOf = (channel) => ({ v: 1, team: 'T1', bot: 'U1', channel, root: null });
export const messageRef = (channel, ts) => JSON.stringify({ conversation: conversationOf(channel), ts });

export async function waitFor(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The bridge with Slack enabled in front of both fakes; the backend answers every allocation.
// `command`: an agent program launched without arguments (in place of node running `agent`).
// Answers every session allocation and binding on the backend connection `conn`; the allocation
// requests are kept, in order, in the returned array. An allocation for which `refuse` answers
// true is refused as unavailable.
export function answerAllocations(conn, refuse = () => false) {
  const allocations = [];
  conn.ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (m?.type === 'sessionAllocate') {
      allocations.push(m);
      if (refuse(m)) conn.send({ type: 'sessionAllocateResult', id: m.id, ok: false, error: { code: 'unavailable', message: 'refused' } });
      else conn.send({ type: 'sessionAllocateResult', id: m.id, ok: true, sessionId: randomUUID() });
    } else if (m?.type === 'sessionBind') {
      conn.send({ type: 'sessionBindResult', id: m.id, ok: true });
    }
  });
  return allocations;
}

export async function startChat(t, { env = {}, agent = agentScript, command } = {}) {
  const backend = await startFakeAgentsBackend();
  const slack = await startFakeSlack({ botToken: BOT_TOKEN, appToken: APP_TOKEN });
  const dir = mkdtempSync(path.join(tmpdir(), 'chat-slack-'));
  const agentLog = path.join(dir, 'agent.log');
  const base = { ...process.env };
  for (const name of modeVariables) delete base[name];
  const launch = command ? ['--agent-command', command] : ['--agent-command', process.execPath, `--agent-arg=${agent}`];
  const child = spawn(bridgeBin, ['--ws-url', backend.url, ...launch], {
    env: {
      ...base,
      SLACK_BOT_TOKEN: BOT_TOKEN,
      SLACK_APP_TOKEN: APP_TOKEN,
      VRELL_ACP_TEST_SLACK_API_BASE: slack.apiBase,
      CHAT_AGENT_LOG: agentLog,
      ...env,
    },
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (output += chunk));
  const exited = once(child, 'exit');
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    await slack.close();
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  const allocations = answerAllocations(conn);
  await slack.connected();
  const chat = {
    backend,
    child,
    slack,
    dir,
    allocations,
    output: () => output,
    // What the agents logged, one entry per request.
    agentLog: () => (existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    // Requests of the pool's workers (discovery children have no backend session).
    workerLog: () => chat.agentLog().filter((e) => e.session !== 'none'),
    waitFor,
    // Pushes a direct message and waits for its acknowledgement.
    async dm(text, ts, extra = {}) {
      const id = slack.push(slack.dm({ text, ts, ...extra }));
      await slack.waitAck(id);
      return id;
    },
  };
  return chat;
}

export function assertNoSecrets(assert, chat) {
  const text = chat.output();
  assert.ok(!text.includes(BOT_TOKEN) && !text.includes(APP_TOKEN), 'a token reached the output');
}

// What the hosted relay mode tests share: the built vrell-acp as one relay identity in front of the
// fake mirel relay and the fake agents backend (which answers every session allocation), with the
// SDK agent agents/hosted_agent.mjs in its worker pool, an owner whose channel messages nostr-tools
// signs, and the process's output.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { startFakeMirelRelay } from '../../tests/support/fake_mirel_relay.mjs';
import { answerAllocations } from './chat_support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const bridgeBin = path.join(process.env.VRELL_BIN_DIR ?? path.resolve(here, '../../build/bin'), 'vrell-acp');
export const hostedAgent = path.join(here, 'agents', 'hosted_agent.mjs');
export const API_KEY = 'agents-secret-key';

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const now = () => Math.floor(Date.now() / 1000);
export function keypair() {
  const sk = generateSecretKey();
  return { sk, skHex: hex(sk), pk: getPublicKey(sk) };
}

// The process environment without any setting that picks a mode or a chat caller.
export function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env))
    if (/^(VRELL_|MIREL_|NOSTR_|TELEGRAM_|SLACK_|TEAMS_|HERMES_)/.test(name) && name !== 'VRELL_BIN_DIR') delete env[name];
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

export async function waitFor(check, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// vrell-acp in hosted relay mode; `args` are the relay connector's options, `command` and
// `agentArgs` the agent's launch (the hosted SDK agent by default); the backend refuses the session
// allocations for which `refuseAllocation` answers true.
export async function startHosted(
  t,
  { args = [], env = {}, durations = {}, command = process.execPath, agentArgs = [hostedAgent], refuseAllocation } = {},
) {
  const relay = await startFakeMirelRelay();
  const backend = await startFakeAgentsBackend();
  const me = keypair();
  const owner = keypair();
  const channel = randomUUID();
  relay.store(relay.sign({ kind: 39002, tags: [['d', channel], ['p', me.pk]] }));
  relay.store(relay.sign({ kind: 39000, tags: [['d', channel], ['name', 'general']] }));
  const dir = mkdtempSync(path.join(tmpdir(), 'hosted-'));
  const agentLog = path.join(dir, 'agent.log');
  const d = { ...durations };
  const launch = ['--agent-command', command, ...agentArgs.flatMap((a) => ['--agent-args', a])];
  const child = spawn(bridgeBin, [...launch, ...args], {
    env: cleanEnv({
      MIREL_PRIVATE_KEY: me.skHex,
      MIREL_RELAY_URL: relay.wsUrl,
      MIREL_ACP_AGENT_OWNER: owner.pk,
      VRELL_ACP_WS_URL: backend.url,
      VRELL_AGENTS_API_KEY: API_KEY,
      HOSTED_AGENT_LOG: agentLog,
      VRELL_LOG: 'vrell_acp=info',
      ...(Object.keys(d).length ? { VRELL_ACP_TEST_DURATIONS: Object.entries(d).map(([k, v]) => `${k}=${v}`).join(',') } : {}),
      ...env,
    }),
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const lines = [];
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    output += chunk;
    partial += chunk;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      lines.push({ text: partial.slice(0, nl), at: Date.now() });
      partial = partial.slice(nl + 1);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (output += chunk));
  const exited = once(child, 'exit');
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    await relay.close();
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const conn = await backend.nextConnection();
  const allocations = answerAllocations(conn, refuseAllocation);
  const hosted = {
    relay,
    backend,
    conn,
    child,
    me,
    owner,
    channel,
    allocations,
    exited,
    output: () => output,
    lines,
    log: (message) => lines.filter((l) => l.text.includes(message)),
    agentLog: () =>
      existsSync(agentLog) ? readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [],
    workerLog: () => hosted.agentLog().filter((e) => e.session !== 'none'),
    // Resolves once the connection with this index has subscribed to the channel.
    subscribed: (conn = 0) =>
      relay.waitFor(() => relay.inFrames(conn).some((f) => f.startsWith(`["REQ","${channel}"`)), 60000, `REQ ${channel}`),
    // An owner's channel message mentioning the identity, signed by nostr-tools and stored.
    ownerMessage: (content, extraTags = []) =>
      relay.store(
        finalizeEvent(
          { kind: 9, created_at: now(), content, tags: [['h', channel], ['p', me.pk], ...extraTags] },
          owner.sk,
        ),
      ),
    // The events the identity published (kind 9) on any connection, in order.
    published: () =>
      relay.frames
        .filter((f) => f.dir === 'in')
        .map((f) => JSON.parse(f.text))
        .filter((f) => f[0] === 'EVENT' && f[1].kind === 9 && f[1].pubkey === me.pk)
        .map((f) => f[1]),
  };
  return hosted;
}

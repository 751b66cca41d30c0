// The Mirel relay rewrite of an agent's launch configuration, and its exact undo.
export const MIREL_MANAGED_KEYS = [
  'VRELL_AGENTS_API_KEY', 'MIREL_PRIVATE_KEY', 'NOSTR_PRIVATE_KEY', 'MIREL_AUTH_TAG', 'MIREL_API_TOKEN', 'MIREL_ACP_PRIVATE_KEY',
  'MIREL_ACP_API_TOKEN', 'MIREL_RELAY_URL', 'MIREL_ACP_AGENT_OWNER', 'MIREL_ACP_AGENT_COMMAND', 'MIREL_ACP_AGENT_ARGS',
  'MIREL_ACP_MCP_COMMAND', 'MIREL_ACP_MULTIPLE_EVENT_HANDLING', 'MIREL_ACP_RELAY_OBSERVER', 'MIREL_ACP_RESPOND_TO',
  'MIREL_ACP_RESPOND_TO_ALLOWLIST', 'MIREL_ACP_SETUP_PAYLOAD', 'MIREL_MANAGED_AGENT', 'MIREL_MANAGED_AGENT_START_NONCE',
  'MIREL_ACP_DISPLAY_NAME', 'MIREL_ACP_TEXT_MENTIONS', 'MIREL_ACP_REQUIRE_REPLY', 'MIREL_AGENT_REQUIRE_REPLY',
  'MIREL_ACP_SYSTEM_PROMPT', 'MIREL_ACP_SYSTEM_PROMPT_FILE', 'VRELL_ACP_WS_LISTEN', 'VRELL_ACP_LOG', 'VRELL_ACP_WS_TOKEN',
  'VRELL_ACP_WS_URL',
];

const RUNTIME_COMMANDS: Record<string, [string, string[]]> = {
  'mirel-agent': ['/usr/local/bin/mirel-agent', []],
  opencode: ['/opt/quellan/bin/opencode', ['acp']],
  codex: ['/opt/quellan/bin/codex-acp', []],
  'claude-code': ['/opt/quellan/bin/claude-agent-acp', []],
  goose: ['/usr/local/bin/goose', ['acp']],
  'kimi-code': ['/opt/quellan/bin/kimi', ['acp']],
  pi: ['/opt/quellan/bin/pi-acp', []],
};

export const BRIDGE_LOG_FILTER = 'vrell_acp=info,mirel_acp=info,pool::prompt=info,acp::stream=off';
const SECRET_KEYS = ['MIREL_PRIVATE_KEY', 'MIREL_AUTH_TAG'];

export interface LaunchConfig {
  command?: string[] | null;
  routes?: Record<string, unknown> | null;
  restart?: boolean | null;
  env?: Record<string, string>;
  secrets?: Record<string, string>;
  [key: string]: unknown;
}

/** The identity plugin's `prepare` reply. */
export interface MirelPrepared {
  relayUrl: string;
  privateKeyNsec: string;
  authTag?: string | null;
  model?: string | null;
  respondTo?: string | null;
  respondToAllowlist?: string | null;
}

const without = (map: Record<string, string> | undefined) => {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(map ?? {})) if (!MIREL_MANAGED_KEYS.includes(k)) out[k] = v;
  return out;
};

/** The launch configuration with Mirel on; `original` is what disabling restores. */
export function mirelLaunchConfig(current: LaunchConfig, runtime: string, reply: MirelPrepared, agentsWsBase: string,
  processExecutor = false): { config: LaunchConfig; original: LaunchConfig } {
  const agent = RUNTIME_COMMANDS[runtime];
  if (!agent) throw new Error('Mirel supports coding agents in containers only.');
  const env = without(current.env);
  const secrets = without(current.secrets);
  env.MIREL_RELAY_URL = reply.relayUrl;
  env.MIREL_ACP_AGENT_COMMAND = agent[0];
  env.MIREL_ACP_AGENT_ARGS = agent[1].join(',');
  if (runtime === 'claude-code') env.CLAUDE_CODE_EXECUTABLE = '/opt/quellan/bin/claude';
  if (reply.model) env.MIREL_ACP_MODEL = reply.model;
  if (reply.respondTo) env.MIREL_ACP_RESPOND_TO = reply.respondTo;
  if (reply.respondToAllowlist) env.MIREL_ACP_RESPOND_TO_ALLOWLIST = reply.respondToAllowlist;
  if (env.VRELL_LOG === undefined) env.VRELL_LOG = BRIDGE_LOG_FILTER;
  env.VRELL_ACP_WS_URL = agentsWsBase;
  secrets.MIREL_PRIVATE_KEY = reply.privateKeyNsec;
  if (reply.authTag) secrets.MIREL_AUTH_TAG = reply.authTag;
  const config: LaunchConfig = {
    ...current, env, secrets, routes: {}, restart: false, command: [processExecutor ? 'vrell-acp' : '/usr/local/bin/vrell-acp'],
  };
  const original: LaunchConfig = {
    command: current.command ?? null, routes: current.routes ?? null, restart: current.restart ?? null,
    env: { ...(current.env ?? {}) }, secrets: { ...(current.secrets ?? {}) },
  };
  return { config, original };
}

export const MIREL_SETTING_CHANGED =
  'A Mirel-owned launch setting changed since Mirel was enabled. Restore it or re-enable Mirel before disabling.';

const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
const sameMap = (a: Record<string, string> | undefined, b: Record<string, string> | undefined, skip: string[] = []) => {
  const keys = new Set([...Object.keys(a ?? {}), ...Object.keys(b ?? {})]);
  for (const k of keys) if (!skip.includes(k) && (a ?? {})[k] !== (b ?? {})[k]) return false;
  return true;
};

/**
 * Disabling: refused when a Mirel-owned setting no longer holds what enabling wrote (`applied`);
 * otherwise `command`, `routes`, `restart`, `env` and `secrets` come back key by key from `original`.
 */
export function restoreLaunchConfig(current: LaunchConfig, applied: LaunchConfig, original: LaunchConfig): LaunchConfig {
  if (!same(current.command, applied.command) || !same(current.routes, applied.routes) || !same(current.restart, applied.restart)
    || !sameMap(current.env, applied.env) || !sameMap(current.secrets, applied.secrets, SECRET_KEYS)) {
    throw new Error(MIREL_SETTING_CHANGED);
  }
  const restored: LaunchConfig = { ...current };
  for (const key of ['command', 'routes', 'restart'] as const) {
    if (original[key] === null || original[key] === undefined) delete restored[key];
    else restored[key] = original[key] as never;
  }
  restored.env = { ...(original.env ?? {}) };
  restored.secrets = { ...(original.secrets ?? {}) };
  return restored;
}

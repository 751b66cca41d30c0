// The deployment request of a new agent (POST /deployments) with its refusals, and the Tavrik
// slot and launch answers.
export const CODING_RUNTIMES = ['opencode', 'codex', 'claude-code', 'goose', 'kimi-code', 'pi', 'mirel-agent'] as const;
export const OTHER_RUNTIMES = ['openclaw', 'hermes'] as const;
export type Runtime = (typeof CODING_RUNTIMES)[number] | (typeof OTHER_RUNTIMES)[number];

export const ROLE_PRESETS: Array<[string, string]> = [
  ['research-analyst', 'Research Analyst'], ['sales-operator', 'Sales Operator'], ['growth-analyst', 'Growth Analyst'],
  ['release-manager', 'Release Manager'], ['customer-ops', 'Customer Ops'], ['chief-of-staff', 'Chief of Staff'],
];

const IMAGE_REGISTRY = 'ghcr.io/quellan/agents';
/** The container image a runtime runs in unless one is given. */
export const defaultImage = (runtime: string) => `${IMAGE_REGISTRY}/${runtime}:stable`;

/** The agent each coding runtime runs behind the bridge: in a container, and on a runner's own host. */
export const RUNTIME_AGENTS: Record<string, { container: string[]; host: string[] }> = {
  'mirel-agent': { container: ['/usr/local/bin/mirel-agent'], host: ['mirel-agent'] },
  opencode: { container: ['/opt/quellan/bin/opencode', 'acp'], host: ['opencode', 'acp'] },
  codex: { container: ['/opt/quellan/bin/codex-acp'], host: ['codex-acp'] },
  'claude-code': { container: ['/opt/quellan/bin/claude-agent-acp'], host: ['claude-agent-acp'] },
  goose: { container: ['/usr/local/bin/goose', 'acp'], host: ['goose', 'acp'] },
  'kimi-code': { container: ['/opt/quellan/bin/kimi', 'acp'], host: ['kimi', 'acp'] },
  pi: { container: ['/opt/quellan/bin/pi-acp'], host: ['pi-acp'] },
};

export const SYNC_PATHS: Record<string, string[]> = {
  opencode: ['.config/opencode', '.local/share/opencode', '.local/state/opencode', '.cache/opencode'],
  codex: ['.codex'],
  'claude-code': ['.claude', '.claude.json'],
  goose: ['.goose'],
  'kimi-code': ['.kimi-code'],
  pi: ['.pi'],
  'mirel-agent': [],
};

export interface CreationInput {
  runtime: string;
  name?: string;
  handle?: string;
  description?: string;
  role?: string;
  size?: string;
  image?: string;
  runner?: { tags: string[]; runner_id: string | null; executor: 'process' | 'docker'; cwd?: string } | null;
  configMode?: string;
  mirel?: { ready: boolean } | null;
}

export function checkRole(role: string): string | null {
  if (!role.trim()) return 'Agent role must be a nonblank string.';
  if (Array.from(role).length > 64) return 'Agent role must be at most 64 characters.';
  return null;
}

const SIZES = ['small', 'medium', 'large'];

/** The request body, or the text of the first refusal. */
export function creationBody(input: CreationInput): { body: Record<string, unknown> } | { error: string } {
  const { runtime, runner } = input;
  const coding = (CODING_RUNTIMES as readonly string[]).includes(runtime);
  if (!coding && !(OTHER_RUNTIMES as readonly string[]).includes(runtime)) return { error: `Unknown runtime: ${runtime}` };
  if (runner && !coding) {
    return { error: 'Self-hosted runner placement currently supports ACP runtimes only. Choose Hosted Quellan for OpenClaw or Hermes.' };
  }
  const processExecutor = runner?.executor === 'process';
  if (input.image && processExecutor) return { error: 'A custom container image requires the Docker executor.' };
  if (input.size === 'tavrik') return { error: 'The tavrik size is reserved for the Tavrik launch.' };
  if (input.size !== undefined && !SIZES.includes(input.size)) return { error: `Unknown size: ${input.size}` };
  if (input.role !== undefined) {
    const bad = checkRole(input.role);
    if (bad) return { error: bad };
  }
  if (input.mirel) {
    if (!coding || processExecutor) return { error: 'Mirel supports coding agents in containers only.' };
    if (!input.mirel.ready) return { error: 'Configure and unlock Mirel in desktop Settings → Integrations first.' };
    if (!runner && input.size !== 'medium' && input.size !== 'large') return { error: 'Mirel requires a medium or large hosted agent.' };
  }
  const body: Record<string, unknown> = { runtime };
  if (input.name) body.name = input.name;
  if (input.handle) body.handle = input.handle;
  const meta: Record<string, unknown> = { soul: input.description ?? '' };
  if (input.role !== undefined) meta.role = input.role.trim();
  body.meta = meta;
  if (input.size) body.size = input.size;
  if (input.image) body.image = input.image;
  else if (!processExecutor) body.image = defaultImage(runtime);
  if (runner) {
    const placement: Record<string, unknown> = { tags: runner.tags, runner_id: runner.runner_id, executor: runner.executor };
    const cwd = runner.cwd?.trim();
    if (cwd) placement.cwd = cwd;
    body.runner = placement;
  }
  if (processExecutor) body.environment = { VRELL_ACP_CONFIG_MODE: input.configMode ?? 'user' };
  if (coding) {
    const agent = RUNTIME_AGENTS[runtime];
    body.command = processExecutor
      ? ['vrell-acp', '--agent-command', agent.host[0], ...agent.host.slice(1).flatMap((a) => ['--agent-arg', a])]
      : ['/usr/local/bin/vrell-acp'];
    const include = SYNC_PATHS[runtime];
    body.workspace_sync = { root: '/home/node', uid: 1000, gid: 1000, include, exclude: [] };
  }
  return { body };
}

/** The created agent must run the runtime that was asked for. */
export function checkCreated(requested: string, created: Record<string, unknown>): string | null {
  return created.runtime === requested ? null : `The backend created the agent with runtime ${String(created.runtime)}, not ${requested}.`;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const SLOT_INVALID = 'Invalid Tavrik slot response: expected a boolean used flag and matching deployment_id';

/** GET /deployments/tavrik/slot. */
export function parseTavrikSlot(body: unknown): { used: boolean; deploymentId: string | null } {
  const b = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
  if (b.used === false && b.deployment_id === null) return { used: false, deploymentId: null };
  if (b.used === true && typeof b.deployment_id === 'string' && b.deployment_id.length === 36 && UUID.test(b.deployment_id)) {
    return { used: true, deploymentId: b.deployment_id };
  }
  throw new Error(SLOT_INVALID);
}

/** POST /deployments/tavrik: {created, deployment} with a reserved Tavrik agent. */
export function parseTavrikLaunch(body: unknown): { created: boolean; deployment: Record<string, unknown> } {
  const b = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
  const d = b.deployment as Record<string, unknown> | undefined;
  const nonEmpty = (v: unknown) => typeof v === 'string' && v.length > 0;
  if (typeof b.created !== 'boolean' || !d || typeof d !== 'object' || !nonEmpty(d.id) || !nonEmpty(d.state)) {
    throw new Error('Invalid Tavrik launch response: expected a created flag and a deployment with id and state');
  }
  if (d.slot_type !== 'tavrik') throw new Error('The Tavrik launch did not return a reserved Tavrik agent.');
  return { created: b.created, deployment: d };
}

/** After POST /deployments/{id}/create: a STOPPED agent must carry `stopped_at`. */
export function checkTavrikMaterialised(agent: Record<string, unknown>): string | null {
  return agent.state === 'STOPPED' && !agent.stopped_at ? 'Tavrik CREATE did not return a materialized reservation.' : null;
}

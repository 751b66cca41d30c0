// The agent summary the screens use, mapped from the backend's agent record.
import { plainName } from '../ui/kit/bidi';
export interface AgentSummary {
  id: string;
  /** The owner's user id. */
  user_id?: string | null;
  name: string;
  handle: string | null;
  avatar_url: string | null;
  avatar_audio_url: string | null;
  created_at: string | null;
  stopped_at: string | null;
  runtime: string | null;
  vrell_acp_version: string | null;
  state: string;
  hostname: string | null;
  launch_epoch: number | null;
  size: string | null;
  slot_type: string | null;
  meta: Record<string, unknown> | null;
  runner: { tags?: string[]; runner_id?: string } | null;
  disconnected_at: string | null;
  has_desktop: boolean;
  launchConfig: Record<string, unknown> | null;
  routes: Record<string, unknown> | null;
  /** The backend's own account of what is wrong with the agent, when it gives one. */
  error?: string | null;
}

export const TRANSITIONAL_STATES = ['CREATING', 'STARTING', 'RESTORING', 'STOPPING', 'ARCHIVING'];
export const FAILED_STATES = ['FAILED', 'NO_NAMESPACE'];

type Raw = Record<string, unknown>;

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const plainNameOf = (v: unknown) => (typeof v === 'string' ? plainName(v) : v);
const nonEmpty = (v: unknown): string | null => {
  const s = str(v)?.trim();
  return s ? s : null;
};

export function mapAgent(raw: Raw): AgentSummary {
  const id = String(raw.id ?? '');
  const launch = raw.launch_config && typeof raw.launch_config === 'object' ? { ...(raw.launch_config as Raw) } : null;
  if (launch) delete launch.secrets;
  const routes = raw.routes && typeof raw.routes === 'object' ? (raw.routes as Raw) : null;
  return {
    id,
    user_id: str(raw.user_id),
    name: nonEmpty(plainNameOf(raw.display_name)) ?? nonEmpty(plainNameOf(raw.name)) ?? id,
    handle: str(raw.handle),
    avatar_url: str(raw.avatar_url),
    avatar_audio_url: nonEmpty(raw.avatar_audio_url),
    created_at: str(raw.created_at),
    stopped_at: str(raw.stopped_at),
    runtime: str(raw.runtime),
    vrell_acp_version: str(raw.vrell_acp_version),
    state: String(raw.state ?? '').toUpperCase(),
    hostname: str(raw.hostname),
    launch_epoch: typeof raw.launch_epoch === 'number' ? raw.launch_epoch : null,
    size: str(raw.requested_size),
    slot_type: str(raw.slot_type),
    meta: raw.meta && typeof raw.meta === 'object' ? (raw.meta as Raw) : null,
    runner: raw.runner && typeof raw.runner === 'object' ? (raw.runner as AgentSummary['runner']) : null,
    disconnected_at: str(raw.disconnected_at),
    has_desktop: Boolean(routes && 'desktop' in routes),
    launchConfig: launch,
    routes,
    error: nonEmpty(raw.error),
  };
}

export function sortRoster(agents: AgentSummary[]): AgentSummary[] {
  return [...agents].sort((a, b) => {
    const x = a.name.toLowerCase();
    const y = b.name.toLowerCase();
    return x < y ? -1 : x > y ? 1 : 0;
  });
}

export function isRunnerOffline(agent: AgentSummary): boolean {
  return Boolean(agent.runner && agent.disconnected_at);
}

export type RuntimeFamily = 'openclaw' | 'hermes' | 'acp' | 'generic';

export function runtimeFamily(runtime: string | null): RuntimeFamily {
  const r = runtime === 'openclaw' ? 'openclaw_acp' : runtime === 'hermes-agent' ? 'hermes_acp' : runtime;
  if (r === 'openclaw_acp') return 'openclaw';
  if (r === 'hermes_acp') return 'hermes';
  if (r && ['opencode', 'codex', 'claude-code', 'goose', 'kimi-code', 'pi', 'mirel-agent'].includes(r)) return 'acp';
  return 'generic';
}

const HUES = [157, 180, 210, 240, 260, 280, 310, 340, 10, 30, 50, 70, 90, 120, 140, 200];
const ICONS = ['bot', 'brain', 'cat', 'crown', 'dog', 'eye', 'flame', 'globe', 'heart', 'leaf', 'moon', 'rocket', 'shield', 'sparkles', 'star', 'zap'];

/** The colour and icon of an agent without an uploaded avatar. */
export function avatarFallback(name: string, meta?: Record<string, unknown> | null): { color: string; icon: string } {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  const hashed = Math.abs(h) % 16;
  const ui = (meta?.ui as Record<string, unknown> | undefined)?.avatar as Record<string, unknown> | undefined;
  const index = typeof ui?.icon_index === 'number' && Number.isInteger(ui.icon_index) ? (((ui.icon_index as number) % 16) + 16) % 16 : hashed;
  return { color: `hsl(${HUES[index]}, 60%, 42%)`, icon: ICONS[index] };
}

// "New agent": the runtime choices, the suggested display name and random agent name, runner
// executor choice, the checks made on submit, the size a hosted agent gets and what a failed
// creation says.
import { classify, type Issue } from '../api/classify';
import { messageOf } from '../api/errors';
export const RUNTIME_CHOICES: Array<{ id: string; label: string; blurb: string }> = [
  { id: 'opencode', label: 'OpenCode', blurb: 'Open-source, terminal-first coding agent. ACP-native.' },
  { id: 'openclaw_acp', label: 'OpenClaw', blurb: 'The personable agent.' },
  { id: 'hermes_acp', label: 'Hermes', blurb: 'Focused research and assistant runtime.' },
  { id: 'claude-code', label: 'Claude Code', blurb: "Anthropic's CLI coding agent." },
  { id: 'codex', label: 'Codex', blurb: "OpenAI's terminal coding agent." },
  { id: 'goose', label: 'Goose', blurb: "Block's open-source agent framework with ACP support." },
  { id: 'kimi-code', label: 'Kimi Code', blurb: "Moonshot AI's coding CLI." },
  { id: 'pi', label: 'Pi', blurb: 'The Pi terminal coding agent.' },
  { id: 'mirel-agent', label: 'Mirel Agent', blurb: "Quellan's nostr-native agent." },
];
export const CUSTOM_IMAGE = { id: 'custom-image', label: 'Custom agent image', blurb: 'Bring a Docker or OCI-compatible image', tag: 'Advanced', family: 'opencode' };

export const DISPLAY_NAMES = ['nova', 'milo', 'juno', 'tavrik', 'iris', 'felix', 'luna', 'otto', 'ada', 'theo', 'mira', 'leo', 'ivy', 'max', 'zara',
  'finn', 'ruby', 'oscar', 'hazel', 'jasper', 'nora', 'arlo', 'stella', 'hugo', 'maya', 'eli', 'rosa', 'kai', 'willow', 'remy'];

/** The first display name no agent handle uses, walking from `start`; then the same walk with "-2", "-3", … */
export function suggestDisplayName(handles: Array<string | null | undefined>, start: number): string {
  const used = new Set(handles.filter((h): h is string => typeof h === 'string').map((h) => h.trim().toLowerCase()));
  for (let suffix = 1; ; suffix++) {
    for (let i = 0; i < DISPLAY_NAMES.length; i++) {
      const name = DISPLAY_NAMES[(start + i) % DISPLAY_NAMES.length] + (suffix === 1 ? '' : `-${suffix}`);
      if (!used.has(name)) return name;
    }
  }
}

const ADJECTIVES = ['brisk', 'calm', 'clever', 'eager', 'gentle', 'keen', 'lucid', 'nimble', 'quiet', 'steady', 'sunny', 'swift', 'tidy', 'witty'];
const NOUNS = ['badger', 'comet', 'falcon', 'harbor', 'lantern', 'maple', 'otter', 'pebble', 'quill', 'river', 'sparrow', 'willow'];

/** adjective-noun-agent, from a random source in [0, 1). */
export function randomAgentName(random: () => number = Math.random): string {
  const pick = (list: string[]) => list[Math.floor(random() * list.length) % list.length];
  return `${pick(ADJECTIVES)}-${pick(NOUNS)}-agent`;
}

export const CREATE_TEXT = {
  noExecutor: "This runner can't run agents: it advertises neither docker nor process",
  role: 'Enter a nonblank role identifier of at most 64 characters, or choose a preset role.',
  acpRuntime: 'Choose an ACP runtime for a self-hosted runner, or switch to Quellan hosted.',
  pickListed: 'Pick a runner above or select at least one tag.',
  pickAny: 'Pick a runner or enter at least one runner tag.',
  tags: 'Use at most 64 runner tags, each up to 128 characters.',
  folder: 'Working folder must be an absolute path. Use at most 4096 characters and no NUL characters.',
  image: 'Add an image reference before launching locally',
  failed: 'Could not create the agent.',
} as const;

/** The executor a chosen runner implies, or its refusal. */
export function executorFor(tags: string[]): { executor: 'docker' | 'process' | null } | { error: string } {
  const docker = tags.includes('docker');
  const process = tags.includes('process');
  if (!docker && !process) return { error: CREATE_TEXT.noExecutor };
  return { executor: process && !docker ? 'process' : docker && !process ? 'docker' : null };
}

/** Free-text tags: split on commas, trimmed, blanks and repeats removed. */
export const splitTags = (text: string) => [...new Set(text.split(',').map((t) => t.trim()).filter(Boolean))];

export function checkWorkingFolder(path: string): boolean {
  if (path === '') return true;
  if (path.length > 4096 || path.includes('\0')) return false;
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\');
}

export interface CreateForm {
  placement: 'hosted' | 'runner';
  runtime: string;
  customRole: string | null;
  runnerId: string | null;
  tags: string[];
  runnersListed: boolean;
  folder: string;
  image: string | null;
}

const ACP_RUNTIMES = ['opencode', 'claude-code', 'codex', 'goose', 'kimi-code', 'pi', 'mirel-agent', 'custom-image'];

/** The first refusal of the form, or null. */
export function checkCreateForm(f: CreateForm): string | null {
  if (f.customRole !== null && (!f.customRole.trim() || Array.from(f.customRole.trim()).length > 64)) return CREATE_TEXT.role;
  if (f.placement !== 'runner') return null;
  if (!ACP_RUNTIMES.includes(f.runtime)) return CREATE_TEXT.acpRuntime;
  if (!f.runnerId && !f.tags.length) return f.runnersListed ? CREATE_TEXT.pickListed : CREATE_TEXT.pickAny;
  if (f.tags.length > 64 || f.tags.some((t) => t.length > 128)) return CREATE_TEXT.tags;
  if (!checkWorkingFolder(f.folder)) return CREATE_TEXT.folder;
  if (f.runtime === 'custom-image' && !(f.image && f.image.length > 3 && !/\s/.test(f.image))) return CREATE_TEXT.image;
  return null;
}

/** The largest size with a free slot on the plan (large, medium, small), or null when the plan cannot be read. */
export function pickSize(entitlements: unknown): 'large' | 'medium' | 'small' | null {
  const body = entitlements as { inventory?: unknown; slots?: unknown } | unknown[] | null;
  const rows = Array.isArray(body) ? body : Array.isArray((body as { inventory?: unknown })?.inventory) ? (body as { inventory: unknown[] }).inventory : null;
  if (!rows) return null;
  const free = new Map<string, number>();
  for (const r of rows as Array<{ tier?: unknown; free?: unknown }>) {
    if (r && typeof r.tier === 'string' && typeof r.free === 'number') free.set(r.tier, r.free);
  }
  for (const size of ['large', 'medium', 'small'] as const) if ((free.get(size) ?? 0) > 0) return size;
  return null;
}

/**
 * A failed creation: the form's text and, for a hosted agent refused for capacity or by a detached
 * control plane, the issue the workspace also reports (the text is then its title and detail).
 */
export function creationFailure(error: unknown, placement: 'hosted' | 'runner', now?: number): { text: string; issue: Issue | null } {
  if (placement === 'hosted') {
    const issue = classify(error, { operation: 'Create agent', now });
    if (issue.kind === 'capacity' || issue.kind === 'agent-start-unavailable') return { text: `${issue.title}. ${issue.detail}`, issue };
  }
  return { text: messageOf(error) || CREATE_TEXT.failed, issue: null };
}

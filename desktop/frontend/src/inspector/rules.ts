// The agent inspector's rules as plain functions: tabs and the screen stack, shared-card lines,
// whether the desktop is on, skill names, starters, the runtime dialog's checks,
// the runtime reset, and the texts and limits of the log view and the shell.
import { runtimeFamily } from '../api/agents';
import type { SharedCard } from '../chat/shared_cards';

export type TabId = 'artifacts' | 'sessions' | 'details' | 'computer';
export const TABS: Array<{ id: TabId; label: string; tooltip: string }> = [
  { id: 'artifacts', label: 'Artifacts', tooltip: 'Cards shared in this chat' },
  { id: 'sessions', label: 'Sessions', tooltip: 'Routines and scheduled work' },
  { id: 'details', label: 'Details', tooltip: 'Soul, agent files, shared knowledge and skills' },
  { id: 'computer', label: 'Computer', tooltip: 'Desktop, logs and terminal' },
];

/** The tab a name asked for elsewhere in the shell opens. */
export function tabFor(name: string | null | undefined): TabId {
  if (name === 'artifacts' || name === 'computer') return name;
  if (name && ['system', 'permissions', 'access', 'context', 'details'].includes(name)) return 'details';
  return 'sessions';
}

/** The tab a key moves to in the tab list, or null for other keys. */
export function tabKey(current: TabId, key: string): TabId | null {
  const i = TABS.findIndex((t) => t.id === current);
  const n = TABS.length;
  if (key === 'ArrowRight') return TABS[(i + 1) % n].id;
  if (key === 'ArrowLeft') return TABS[(i - 1 + n) % n].id;
  if (key === 'Home') return TABS[0].id;
  if (key === 'End') return TABS[n - 1].id;
  return null;
}

export type ScreenId = 'soul' | 'files' | 'desktop' | 'settings' | 'advanced' | 'lifecycle' | 'knowledge' | 'session';
export const SCREEN_TITLES: Record<ScreenId, string> = {
  soul: 'Soul & instructions', files: 'Agent files', desktop: 'Desktop', settings: 'Agent settings',
  advanced: 'Advanced settings', lifecycle: 'Agent lifecycle', knowledge: 'Knowledge', session: 'Session',
};

/** The back button of the top screen: the title of the screen below, else the tab's label. */
export function backLabel(stack: ScreenId[], tab: TabId): string {
  const below = stack.length >= 2 ? SCREEN_TITLES[stack[stack.length - 2]] : TABS.find((t) => t.id === tab)!.label;
  return `Back to ${below}`;
}

// ---- Shared cards (Artifacts tab) ----

export function cardTitle(title: unknown): string {
  return typeof title === 'string' && title.trim() && title.length <= 256 ? title : 'Evidence';
}

export function replyState(i: NonNullable<SharedCard['interaction']>, nowMs: number): string {
  switch (i.state) {
    case 'pending':
      return i.expiresAt && Date.parse(i.expiresAt) <= nowMs ? 'Expired' : 'Awaiting your reply';
    case 'answered':
      return i.chosen ? `Answered: ${i.chosen.label || i.chosen.id}` : 'Answered';
    case 'dismissed': return 'Dismissed';
    case 'expired': return 'Expired';
    default: return 'Reply state unavailable';
  }
}

export function cardLine(card: SharedCard, nowMs: number): string {
  if (card.dataType === 'quellan.host-request') return 'Mac access';
  if (card.dataType === 'quellan.connection-request') return 'Connection';
  if (card.interaction?.kind === 'reply') return `Question · ${replyState(card.interaction, nowMs)}`;
  const n = Object.keys(card.fields).length;
  return `Evidence · ${n} ${n === 1 ? 'field' : 'fields'}`;
}

export const FIELD_PREVIEW = 8;
/** A field as the expanded card lists it. */
export function fieldRow(key: string, value: unknown): { key: string; value: string } {
  let text = typeof value === 'string' && value ? value : JSON.stringify(value) ?? String(value);
  if (text.length > 256) text = `${text.slice(0, 256)}…`;
  return { key: key === '' ? '""' : key, value: text };
}

// ---- Desktop ----

type Raw = Record<string, unknown>;
const hasDesktopRoute = (routes: unknown): boolean => {
  if (!routes || typeof routes !== 'object') return false;
  if ('desktop' in (routes as Raw)) return true;
  return Object.values(routes as Raw).some((r) => Boolean(r && typeof r === 'object' && (r as Raw).prefix === 'desktop'));
};

/** Whether an agent's desktop is on: the launch env switch first, then routes, then the flag. */
export function desktopEnabled(launchConfig: Raw | null, agentRoutes: unknown, hasDesktop: boolean): boolean {
  const env = launchConfig?.env as Raw | undefined;
  const value = typeof env?.VRELL_DESKTOP_ENABLED === 'string' ? env.VRELL_DESKTOP_ENABLED.trim().toLowerCase() : null;
  if (value !== null && ['0', 'false', 'no', 'off'].includes(value)) return false;
  if (value !== null && ['1', 'true', 'yes', 'on'].includes(value)) return true;
  if (hasDesktopRoute(launchConfig?.routes)) return true;
  if (hasDesktopRoute(agentRoutes)) return true;
  return hasDesktop;
}

/** The agent's desktop route URL (a URL string or an object with `url`), else null. */
export function desktopRoute(routes: unknown): string | null {
  const r = routes && typeof routes === 'object' ? (routes as Raw).desktop : null;
  if (typeof r === 'string' && r) return r;
  if (r && typeof r === 'object' && typeof (r as Raw).url === 'string') return (r as Raw).url as string;
  return null;
}

export const DESKTOP_REFRESH_LEAD_MS = 60_000;
/** When to fetch the desktop URL again: 60 s before `expires_at`, null without a usable expiry. */
export function desktopRefreshDelay(expiresAt: unknown, nowMs: number): number | null {
  if (typeof expiresAt !== 'string' && typeof expiresAt !== 'number') return null;
  const at = typeof expiresAt === 'number' ? (expiresAt < 1e12 ? expiresAt * 1000 : expiresAt) : Date.parse(expiresAt);
  if (!Number.isFinite(at)) return null;
  return Math.max(0, at - DESKTOP_REFRESH_LEAD_MS - nowMs);
}

export function desktopAspect(answer: Raw | null): { width: number; height: number } {
  const ok = (v: unknown) => typeof v === 'number' && v > 0;
  return { width: ok(answer?.width) ? (answer!.width as number) : 1280, height: ok(answer?.height) ? (answer!.height as number) : 800 };
}

// ---- Skills ----

/** A pasted skill's folder name; null when nothing is left. */
export function skillName(raw: string): string | null {
  const name = raw.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return name || null;
}

export function checkSkill(rawName: string, content: string): { path: string } | { error: string } {
  const name = skillName(rawName);
  if (!name) return { error: 'Give the skill a name first.' };
  if (!content.trim()) return { error: 'Paste the SKILL.md content first.' };
  return { path: `skills/${name}/SKILL.md` };
}

// ---- Settings ----

/** Suggested starters as saved: trimmed, blanks and repeats dropped, at most six. */
export function normalizeStarters(list: string[]): string[] {
  const out: string[] = [];
  for (const s of list.map((v) => v.trim())) if (s && !out.includes(s)) out.push(s);
  return out.slice(0, 6);
}

// ---- Change runtime ----

export interface KeyRow { key: string; value: string }

/** Checks env or secret rows in order; returns the kept rows or the first failure. */
export function checkRows(rows: KeyRow[], keepBlankValues: boolean): { rows: KeyRow[] } | { error: string } {
  const kept: KeyRow[] = [];
  const seen = new Set<string>();
  for (let i = 0; i < rows.length; i++) {
    const key = rows[i].key.trim();
    const value = rows[i].value;
    if (!key) {
      if (value) return { error: `Row ${i + 1}: key is required.` };
      continue;
    }
    if (seen.has(key)) return { error: `Duplicate key: ${key}` };
    seen.add(key);
    if (keepBlankValues || value) kept.push({ key, value });
  }
  return { rows: kept };
}

/** The env and secret rows checked together. `secrets` keeps only rows with a value. */
export function checkEnvAndSecrets(env: KeyRow[], secrets: KeyRow[]):
  { env: Record<string, string>; secrets: Record<string, string>; secretKeys: string[] } | { error: string } {
  const e = checkRows(env, true);
  if ('error' in e) return e;
  const s = checkRows(secrets, true);
  if ('error' in s) return s;
  const both = s.rows.map((r) => r.key).filter((k) => e.rows.some((r) => r.key === k));
  if (both.length) return { error: `Keys cannot appear in both env and secrets: ${both.join(', ')}` };
  return {
    env: Object.fromEntries(e.rows.map((r) => [r.key, r.value])),
    secrets: Object.fromEntries(s.rows.filter((r) => r.value).map((r) => [r.key, r.value])),
    secretKeys: s.rows.map((r) => r.key),
  };
}

/** Splits a command line into words; double- or single-quoted parts stay whole. */
export function splitWords(text: string): string[] {
  const words: string[] = [];
  let word = '';
  let quote: string | null = null;
  let inWord = false;
  for (const ch of text) {
    if (quote) {
      if (ch === quote) quote = null;
      else word += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      inWord = true;
    } else if (/\s/.test(ch)) {
      if (inWord) words.push(word);
      word = '';
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) words.push(word);
  return words;
}

/** A launch value as a field shows it: lists of strings joined by spaces. */
export function fieldText(value: unknown): string {
  if (Array.isArray(value) && value.every((v) => typeof v === 'string')) return value.join(' ');
  return typeof value === 'string' ? value : '';
}

export const IMAGE_BLANK = "Image cannot be blank — use the reset above to restore this runtime's default.";

export interface RuntimeForm {
  runtime: string;
  image: string;
  entrypoint: string;
  command: string;
  env: KeyRow[];
  secrets: KeyRow[];
}

/**
 * The one PATCH body of an applied runtime change, or the failure shown before anything is sent.
 * `stored` is the launch configuration with its secret values read back.
 */
export function runtimeChange(initial: RuntimeForm, form: RuntimeForm, stored: Raw, currentRuntime: string):
  { body: Raw | null } | { error: string } {
  const checked = checkEnvAndSecrets(form.env, form.secrets);
  if ('error' in checked) return checked;
  const imageChanged = form.image.trim() !== initial.image.trim();
  if (imageChanged && !form.image.trim()) return { error: IMAGE_BLANK };
  const runtimeChanged = form.runtime !== currentRuntime;
  const sameRows = (a: KeyRow[], b: KeyRow[]) => JSON.stringify(a.filter((r) => r.key || r.value)) === JSON.stringify(b.filter((r) => r.key || r.value));
  const entryChanged = form.entrypoint.trim() !== initial.entrypoint.trim();
  const commandChanged = form.command.trim() !== initial.command.trim();
  const envChanged = !sameRows(form.env, initial.env);
  const secretsChanged = !sameRows(form.secrets, initial.secrets);
  const launchChanged = imageChanged || entryChanged || commandChanged || envChanged || secretsChanged;
  if (!runtimeChanged && !launchChanged) return { body: null };
  if (!launchChanged) return { body: { runtime: form.runtime } };
  const launch: Raw = { ...stored };
  if (runtimeChanged && !imageChanged) delete launch.image;
  if (imageChanged) launch.image = form.image.trim();
  if (entryChanged) launch.entrypoint = splitWords(form.entrypoint);
  if (commandChanged) launch.command = splitWords(form.command);
  if (envChanged) launch.env = checked.env;
  if (secretsChanged) {
    // A blank value keeps the stored secret; a key left out is deleted.
    const before = (stored.secrets ?? {}) as Record<string, string>;
    launch.secrets = Object.fromEntries(checked.secretKeys
      .map((k) => [k, checked.secrets[k] ?? before[k]])
      .filter(([, v]) => typeof v === 'string'));
  }
  const body: Raw = { launch_config: launch };
  if (runtimeChanged) body.runtime = form.runtime;
  return { body };
}

/** Launch keys the backend reports it dropped from an update. */
export function droppedKeys(response: unknown): string[] {
  const warnings = response && typeof response === 'object' ? (response as Raw).warnings : null;
  if (!Array.isArray(warnings)) return [];
  const keys: string[] = [];
  for (const w of warnings) {
    if (w && typeof w === 'object' && (w as Raw).code === 'unsupported_launch_config_keys_dropped' && Array.isArray((w as Raw).dropped_keys)) {
      for (const k of (w as Raw).dropped_keys as unknown[]) if (typeof k === 'string' && !keys.includes(k)) keys.push(k);
    }
  }
  return keys;
}
export const droppedText = (keys: string[]) => `Saved — ignored unknown launch settings: ${keys.join(', ')}`;

/** The state files a runtime reset deletes for each family. */
export const RESET_STATE_PATHS: Record<string, string[]> = {
  openclaw: [
    '.openclaw/openclaw.json', '.openclaw/state/openclaw.sqlite', '.openclaw/state/openclaw.sqlite-wal',
    '.openclaw/state/openclaw.sqlite-shm', '.openclaw/devices',
  ],
  hermes: ['.hermes/config.yaml', '.hermes/mem0.json'],
};
export const OPENCLAW_ORIGIN_KEY = 'OPENCLAW_CONTROL_UI_ALLOWED_ORIGIN';

export function resetDescription(runtime: string | null): string {
  const family = runtimeFamily(runtime);
  const head = family === 'openclaw' ? "Restore this runtime's default image, routes, and browser access (any origin)."
    : family === 'hermes' ? "Restore this runtime's default image and routes." : "Restore this runtime's default image.";
  return `${head} Requires the agent stopped.`;
}

/** Why Reset is not offered, or null when the agent is stopped and it may run. */
export function resetBlocked(state: string, stoppedAt: string | null): string | null {
  if (state === 'STOPPED') return stoppedAt === null ? 'Start, then stop this agent to reset its defaults' : null;
  if (state === 'ARCHIVED') return 'Restore the agent to reset';
  if (state === 'DELETED' || state === 'NO_NAMESPACE') return "This agent's workspace is gone";
  if (['CREATING', 'STARTING', 'RESTORING', 'STOPPING', 'ARCHIVING'].includes(state)) return 'Wait for the agent to settle';
  return 'Stop the agent to reset';
}

// ---- Logs ----

export const LOG_FLUSH_MS = 150;
export const LOG_LINE_LIMIT = 4096;
export const LOG_MAX_LINES = 10_000;
export const LOG_MAX_CHARS = 32_000_000;

export type LogMessage = { line: string } | { error: string } | null;
/** One text message of the logs socket: a line, a failure, or nothing (other JSON). */
export function parseLogMessage(text: string): LogMessage {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { line: text };
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { line: text };
  const v = value as Raw;
  if (v.event === 'log') return typeof v.log === 'string' ? { line: v.log } : null;
  if (v.event === 'error') return { error: typeof v.detail === 'string' && v.detail ? v.detail : 'Log stream failed' };
  return null;
}

/** The kept lines: each cut to its last 4096 characters, the newest 10000 within 32 M characters. */
export class LogLines {
  lines: string[] = [];
  chars = 0;
  /** Lines appended since the start, so a view can tell which are new. */
  appended = 0;
  private head = 0;

  append(batch: string[]): void {
    this.appended += batch.length;
    for (const raw of batch) {
      const line = raw.length > LOG_LINE_LIMIT ? raw.slice(raw.length - LOG_LINE_LIMIT) : raw;
      this.lines.push(line);
      this.chars += line.length;
    }
    while (this.lines.length - this.head > LOG_MAX_LINES || (this.chars > LOG_MAX_CHARS && this.lines.length - this.head > 0)) {
      this.chars -= this.lines[this.head].length;
      this.head++;
    }
    // Drop the cut head now and then rather than shifting on every line.
    if (this.head > 1024 && this.head * 2 > this.lines.length) {
      this.lines = this.lines.slice(this.head);
      this.head = 0;
    }
  }

  view(): string[] {
    return this.head ? this.lines.slice(this.head) : this.lines;
  }

  get count(): number {
    return this.lines.length - this.head;
  }

  clear(): void {
    this.lines = [];
    this.chars = 0;
    this.head = 0;
  }
}

export type LogPhase = 'idle' | 'connecting' | 'connected' | 'closed' | 'error';
export function logPhaseLabel(phase: LogPhase, transitional: boolean): string {
  return { idle: transitional ? 'Offline' : 'Idle', connecting: 'Connecting', connected: 'Live', closed: 'Disconnected', error: 'Failed' }[phase];
}

// ---- Shell ----

export const SHELL_MAX_DELAY_MS = 10_000;
/** The wait before reconnect attempt `n` (attempts since the last successful open). */
export const shellReconnectDelay = (n: number) => Math.min(1000 * 2 ** n, SHELL_MAX_DELAY_MS);
/** Codes that end the session rather than reconnect. */
export const shellCloseEnds = (code: number) => code === 1000 || code === 1008;
export function shellCloseText(code: number, reason: string): string | null {
  if (code === 1000) return null;
  return `Shell disconnected (${code})${reason ? `: ${reason}` : ''}`;
}
/** xterm's window-size request: CSI 8 ; rows ; columns t. */
export const resizeSequence = (rows: number, cols: number) => `\x1b[8;${rows};${cols}t`;
export const clipboardHint = (mac: boolean) => `Copy/paste: ${mac ? 'Cmd+C / Cmd+V' : 'Ctrl+Shift+C / Ctrl+Shift+V'}`;

// ---- Per-agent client state ----

export const notifyKey = (agentId: string) => `desktop-ng-notify:${agentId}`;
export const integrationsOffKey = (agentId: string) => `desktop-ng-agent-integrations-off:${agentId}`;
export const notifyOn = (stored: string | null) => stored !== '0';
export const voiceRepliesKey = (agentId: string) => `desktop-ng-voice-replies:${agentId}`;

/** The Permissions section's tool modes of the open conversation. */
export const TOOL_CHOICES: Array<{ mode: string; label: string }> = [
  { mode: 'ask', label: 'Ask first' }, { mode: 'auto', label: "Don't ask" }, { mode: 'none', label: 'No tools' },
];

export const toolModeLabel = (mode: string | null | undefined): string => TOOL_CHOICES.find((c) => c.mode === mode)?.label ?? 'Unknown';

/** The Details tab's collapsible context sections; the agent's own and its skills start open. */
export type ContextSection = 'agent' | 'skills';
export type SectionState = Record<string, Partial<Record<ContextSection, boolean>>>;

export const sectionOpen = (state: SectionState, agentId: string, section: ContextSection): boolean =>
  state[agentId]?.[section] ?? true;

/** The state with one agent's section flipped; the other agents keep theirs. */
export const toggleSection = (state: SectionState, agentId: string, section: ContextSection): SectionState => ({
  ...state, [agentId]: { ...state[agentId], [section]: !sectionOpen(state, agentId, section) },
});

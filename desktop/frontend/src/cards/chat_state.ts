// The conversation view's states around the transcript: where a resumed session came from, what
// the composer's placeholder says and whether it takes input, the setup failure's detail lines and
// whether it offers a fresh session, the awaiting notices and the stored detail level.
import type { Mount, Phase, Stage } from '../conversation/types';
import { RUNNER_OFFLINE_CHAT } from '../conversation/types';
import { redact } from '../rules/text';
import { settingsLabel } from './tool_output';

export const CHAT_TEXT = {
  external: 'External session — view-only',
  provenance: 'Session provenance unavailable — view-only',
  setupFailed: 'Chat setup failed — review the error and retry',
  connectionLost: 'Connection lost.',
  anotherNote: 'The session may already exist. Check existing sessions before creating another.',
  sendSetupFailed: 'Chat setup failed',
  sendConnecting: 'Chat is still connecting',
} as const;

export type Provenance = 'own' | 'external' | 'unavailable';

/**
 * A session's source: set and neither `vrell` nor `routines` is external; missing from the list, or
 * without a source, is unknown. `frontend` (this app's own sessions, the ones without a source
 * badge) is not external either: reopening one's own conversation must not make it view-only.
 */
export function provenanceOf(sessionId: string, catalogue: unknown[] | null): Provenance {
  if (!catalogue) return 'unavailable';
  const entry = catalogue.find((s) => (s as { id?: unknown })?.id === sessionId) as { source?: unknown } | undefined;
  if (!entry || typeof entry.source !== 'string' || !entry.source) return 'unavailable';
  return ['vrell', 'routines', 'frontend'].includes(entry.source) ? 'own' : 'external';
}

export interface ComposerState {
  provenance: Provenance;
  phase: Phase;
  mount: Mount;
  error: string | null;
  name: string;
  busy: boolean;
  empty: boolean;
  newConversation: boolean;
}

/** Input is possible only in an own session of a chat-capable agent that is disconnected or mounted. */
export function canInput(s: ComposerState): boolean {
  if (s.provenance !== 'own') return false;
  if (s.phase === 'idle' || s.phase === 'stopped' || s.phase === 'error') return false;
  return s.mount === 'DISCONNECTED' || (s.phase === 'ready' && s.mount === 'MOUNTED');
}

/** Why Send cannot be pressed, when input is impossible for a connection reason. */
export function sendBlockedReason(s: ComposerState): string | null {
  if (canInput(s) || s.provenance !== 'own') return null;
  if (s.phase === 'error') return CHAT_TEXT.sendSetupFailed;
  if (s.phase === 'connecting' || s.mount === 'STARTING' || s.mount === 'READY') return CHAT_TEXT.sendConnecting;
  return null;
}

export function composerPlaceholder(s: ComposerState): string {
  if (s.provenance === 'external') return CHAT_TEXT.external;
  if (s.provenance === 'unavailable') return CHAT_TEXT.provenance;
  if (s.phase === 'error') return s.error === RUNNER_OFFLINE_CHAT ? RUNNER_OFFLINE_CHAT : CHAT_TEXT.setupFailed;
  if (s.phase === 'ready' && !s.busy && s.empty && s.newConversation) return `Ask ${s.name} anything…`;
  return `Message ${s.name}…`;
}

export interface FailureEntry { name: string; method: string; code: string }

/** Up to 5 chained errors of a setup failure, redacted, and the failure's kind. */
export function setupFailure(error: unknown): { entries: FailureEntry[]; kind: 'socket-close' | 'rpc-rejection' | 'setup' } {
  const entries: FailureEntry[] = [];
  let kind: 'socket-close' | 'rpc-rejection' | 'setup' = 'setup';
  let e: unknown = error;
  for (let i = 0; e && i < 5; i++) {
    const o = e as { name?: unknown; method?: unknown; code?: unknown; cause?: unknown; type?: unknown };
    const name = typeof o.name === 'string' ? o.name : typeof o.type === 'string' ? o.type : 'Error';
    if (name === 'RequestError' || name === 'CodingAgentAcpRequestError') kind = 'rpc-rejection';
    else if (kind === 'setup' && (o.type === 'close' || /close/i.test(name))) kind = 'socket-close';
    entries.push({
      name: redact(name), method: typeof o.method === 'string' ? redact(o.method) : '',
      code: typeof o.code === 'number' || typeof o.code === 'string' ? redact(String(o.code)) : '',
    });
    e = typeof o === 'object' ? o.cause : undefined;
  }
  return { entries, kind };
}

/** One line per chained error: name, method and code joined by " · ", empty parts left out. */
export const failureLines = (entries: FailureEntry[]) => entries.map((f) => [f.name, f.method, f.code].filter(Boolean).join(' · '));

/** A failed `new-session` that the agent did not reject may have made a session: offer another one instead of a retry. */
export const offersAnotherSession = (stage: Stage | null, kind: string) => stage === 'new-session' && kind !== 'rpc-rejection';

export function awaitingNotices(approvals: number, answers: number): string[] {
  const out: string[] = [];
  if (approvals > 0) out.push(`Awaiting approval · ${approvals} — Review`);
  if (answers > 0) out.push(`Awaiting your answer · ${answers} — Review`);
  return out;
}

export const CHAT_MODE_KEY = 'desktop-ng-chat-mode';
export const CHAT_PREFERENCES_EVENT = 'desktop-ng-chat-preferences-changed';
export type ChatMode = 'detailed' | 'simple';
/** `detailed`, else simple. */
export const readChatMode = (stored: string | null): ChatMode => (stored === 'detailed' ? 'detailed' : 'simple');

export const SIMPLE_VERSION_KEY = 'desktop-ng-simple-mode-version';
export type SimpleVersion = 'a' | 'b';
/** `b`, else `a`. */
export const readSimpleVersion = (text: string | null): SimpleVersion => (text === 'b' ? 'b' : 'a');

/**
 * The Thinking rows of a transcript, by the message that shows one: detailed mode shows each
 * message's own thinking; simple mode A none; simple mode B one row per prompt, holding the
 * thinking of every reply to it (up to the next prompt, a paragraph each) on the first reply that
 * has any.
 */
export function thinkingRows(messages: ReadonlyArray<{ id: string; role: string; thoughts?: string }>, mode: ChatMode, version: SimpleVersion): Map<string, string> {
  const rows = new Map<string, string>();
  if (mode === 'simple' && version === 'a') return rows;
  let holder: string | null = null;
  for (const m of messages) {
    if (m.role === 'user') {
      holder = null;
      continue;
    }
    if (!m.thoughts?.trim()) continue;
    if (mode === 'detailed') rows.set(m.id, m.thoughts);
    else if (holder) rows.set(holder, `${rows.get(holder)}\n\n${m.thoughts}`);
    else rows.set((holder = m.id), m.thoughts);
  }
  return rows;
}

const OPERATION_WORDS: Record<string, string> = {
  start: 'Starting', stop: 'Stopping', restart: 'Restarting', archive: 'Archiving', restore: 'Restoring', delete: 'Deleting',
};
const TRANSITIONAL = ['CREATING', 'STARTING', 'RESTORING', 'STOPPING', 'ARCHIVING'];

export interface WaitInput {
  name: string;
  /** The agent's observed state. */
  state: string;
  /** The kind of the lifecycle operation that runs, or null. */
  operation: string | null;
  /** The lifecycle failure's text, or null. */
  failure: string | null;
  phase: Phase;
  stageLabel: string | null;
  /** The agent's own error, as the backend reports it. */
  agentError?: string | null;
}

/**
 * The line above the transcript while the conversation waits: a lifecycle failure (with Retry);
 * a running operation's word ("Updating" for the changes that are no lifecycle step) or, for a
 * transitional agent, its state, then the name and "…"; else, while connecting, the setup stage
 * or "Connecting to {name}…". Null when nothing is awaited.
 */
export function waitLine(s: WaitInput): { text: string; retry: boolean } | null {
  if (s.failure) return { text: s.failure, retry: true };
  if (s.agentError) return { text: `Agent status: ${s.agentError}`, retry: false };
  if (s.operation) return { text: `${OPERATION_WORDS[s.operation] ?? 'Updating'} ${s.name}…`, retry: false };
  const state = s.state.toUpperCase();
  if (TRANSITIONAL.includes(state)) return { text: `${state[0]}${state.slice(1).toLowerCase()} ${s.name}…`, retry: false };
  if (s.phase === 'connecting') return { text: s.stageLabel ? `${s.stageLabel}…` : `Connecting to ${s.name}…`, retry: false };
  if (!state && s.phase !== 'ready') return { text: `Waiting for ${s.name}…`, retry: false };
  return null;
}

interface OptionLike { id: string; name?: string; category?: string; type?: string; currentValue?: unknown; options?: Array<{ value: string; name?: string }> }

const EFFORT_IDS = ['effort', 'reasoning_effort', 'thought_level'];
const THINKING_IDS = ['thinking', 'extended_thinking'];

/**
 * The header's settings label from the session's options: the model (its value), the effort (absent without an effort option; "default effort" when unset or `default`),
 * a thinking switch, and the tool mode.
 */
export function headerSettingsLabel(options: OptionLike[], toolMode: string | null): string {
  const find = (ids: string[], category?: string) => options.find((o) => ids.includes(o.id) || (category !== undefined && o.category === category));
  const model = find(['model'], 'model');
  const modelValue = model && typeof model.currentValue === 'string' && model.currentValue ? model.currentValue : null;
  const effort = find(EFFORT_IDS, 'thought_level');
  const effortValue = effort ? (typeof effort.currentValue === 'string' && effort.currentValue && effort.currentValue !== 'default' ? effort.currentValue : null) : undefined;
  const thinking = find(THINKING_IDS);
  const on = thinking ? thinking.currentValue === true || ['on', 'true', 'enabled'].includes(String(thinking.currentValue).toLowerCase()) : null;
  return settingsLabel(modelValue, effortValue, on, toolMode);
}

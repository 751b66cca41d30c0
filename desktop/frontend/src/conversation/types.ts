// The conversation's types, its fixed texts and limits, and what it needs from the rest of the app.
import type { FormField } from './forms';
import type { WrittenAttachment } from '../rules/files';
import type { PickedAttachment } from './attachments';
import type { ArtifactRef } from './session_state';
import type { ReadAloud } from '../voice/read_aloud';

export type Phase = 'idle' | 'stopped' | 'connecting' | 'ready' | 'error';
export type Mount = 'STOPPING' | 'STOPPED' | 'DISCONNECTED' | 'STARTING' | 'READY' | 'MOUNTED';
export type Stage = 'connect' | 'runtime-paths' | 'new-session' | 'restore-session' | 'replay' | 'session-connection';

export const STAGE_LABELS: Record<Stage, string> = {
  connect: 'Connecting and initializing ACP',
  'runtime-paths': 'Resolving the runtime working directory',
  'new-session': 'Creating the session',
  'restore-session': 'Restoring the selected session and its original working directory',
  replay: 'Restoring session history',
  'session-connection': 'Session connection',
};

export const NOTICES = {
  'not-sent': 'Your message was not sent. Check the connection and try again.',
  reconnecting: 'Reconnecting…',
  'no-response': 'The agent has not responded in 60 seconds. You can keep waiting or press Stop.',
  'connection-lost': 'Connection lost. The agent keeps working; its results will appear in history.',
  background: 'A turn is still running in the background. Press Stop to cancel it.',
} as const;
export type Notice = keyof typeof NOTICES;

export const DELIVERY_UNCERTAIN = 'Connection lost after input was attempted. Delivery is uncertain; it has not been resent.';
export const RUNNER_OFFLINE_CHAT = "This agent's runner is offline. Chat connects when the runner is back.";
export const PAGINATION_STUCK = 'History pagination did not advance.';
export const PARTIAL_HISTORY = "Couldn't load earlier messages. Tap to retry.";
export const SEARCH_HIT_UNAVAILABLE = 'This search result is unavailable in the retained transcript.';
export const REACTIONS_UNAVAILABLE = 'Reaction updates are unavailable. Reopen the session to refresh.';
export const TOOL_MODES = ['ask', 'auto', 'none'] as const;
export const SAVING_TOOL_MODE = 'Saving tools mode…';
export const NATIVE_MODE_GONE = 'Native mode: selected value is no longer advertised';
export const NO_RESPONSE_MS = 60_000;
export const HISTORY_PAGE = 100;
export const OLDER_PAGE = 25;
export const CATCH_UP_RETRIES_MS = [1000, 2000, 4000];
/** Pauses before each automatic reconnection of an idle conversation whose transport closed. */
export const RECONNECT_DELAYS_MS = [250, 500, 1000, 2000, 4000];

export interface ToolRow {
  id: string; title: string; status: string; startedAt: number; durationMs?: number;
  /** What the tool card shows: the call's kind, content, raw input and raw output as last reported. */
  kind?: string; content?: unknown[]; rawInput?: unknown; rawOutput?: unknown;
}

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  thoughts?: string;
  toolCalls?: ToolRow[];
  plan?: unknown[];
  provenance: 'live' | 'replayed';
  seq?: number;
  messageId?: string;
  status?: 'streaming' | 'completed' | 'interrupted';
  error?: boolean;
  note?: boolean;
  ts: number;
  participantId?: string | null;
  /** Reactions metadata. */
  meta?: unknown;
  receipt?: 'delivered' | 'seen';
  receiptAt?: string;
  receiptHeadSeq?: number;
  audioStatus?: 'generating' | 'playing' | 'replayable';
  /** The published artifact revision the message names. */
  artifact?: ArtifactRef;
}

export interface SessionModes { currentModeId: string | null; availableModes: Array<{ id: string; name?: string }> }

export interface Approval {
  requestKey: string;
  toolCallId: string | null;
  title: string;
  kind: string | null;
  options: Array<{ optionId: string; name: string; kind?: string }>;
  respond(optionId: string | null): void;
}

export interface Elicitation {
  requestKey: string;
  message: string;
  fields: FormField[];
  /** The requested schema, for choices with titles and default values. */
  schema: unknown;
  error: string | null;
  respond(action: 'accept' | 'decline' | 'cancel', values?: Record<string, unknown>): boolean;
}

export interface ConfigOption {
  id: string;
  name: string;
  type?: string;
  currentValue?: unknown;
  options?: Array<{ value: string; name?: string }>;
}

export interface HistoryRow { session_id: string; seq: number; role: string; acp: Record<string, unknown>; meta?: unknown; message_id?: string }

/** What the conversation needs from the rest of the app. */
export interface ConversationDeps {
  acquire(agentId: string, sessionId?: string | null): Promise<{ connection: { socket: WebSocket }; release(): void }>;
  runtimeCwd(agentId: string): Promise<string | null>;
  sessionSetup(sessionId: string, agentId: string): Promise<{ cwd?: string | null } | null>;
  messages(sessionId: string, query: { cursor?: string | null; limit: number }): Promise<{ items: HistoryRow[]; nextCursor: string | null; hasMore: boolean }>;
  session(sessionId: string): Promise<Record<string, unknown> | null>;
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void };
  /** The session's prompt capabilities as the backend observed them (`status`, ids, `prompt_capabilities`). */
  promptCapabilities?(sessionId: string, agentId: string): Promise<Record<string, unknown> | null>;
  /** Writes attachments into the agent's `.inbox/` (one attempt each). */
  writeFiles?(agentId: string, onRunner: boolean, files: PickedAttachment[]): Promise<WrittenAttachment[]>;
  /** The agent's most recent session record (its settings seed a new session), or null. */
  previousSession?(agentId: string): Promise<Record<string, unknown> | null>;
  /** Reads a published artifact revision (the reference resolves when this succeeds). */
  resolveArtifact?(ref: ArtifactRef): Promise<unknown>;
  /** The agents base, against which artifact references are recognised. */
  agentsBase?: string | null;
  /** Replies read aloud (Part of talk mode); silent by default. */
  readAloud?: ReadAloud;
  /** Whether replies are read aloud (default on). */
  readAloudOn?: boolean;
  /** Attempts a system notification of a reply or an approval request. */
  notify?(kind: 'replied' | 'approval', text: string): void;
  /** Sets the session's tool mode (`ask`, `auto` or `none`). */
  setToolMode?(sessionId: string, mode: string): Promise<void>;
}

// The relay identity screens' rules: the owner identity row, the per-agent scope and view, the
// checks before turning Mirel on or off or starting an agent, enrolment answers and failure texts.
import { MIREL_RELAY_URLS } from '../config/hosts';

export const IDENTITY_ROW: Record<string, string> = {
  ready: 'Configured', 'not-configured': 'Not configured', 'desktop-only': 'Desktop app only', 'locked-key': 'Identity locked',
  'missing-key': 'Identity missing', 'delete-pending': 'Removal pending',
};
export const identityRowText = (status: string) => IDENTITY_ROW[status] ?? 'Identity unavailable';

export const STATUS_SENTENCE: Record<string, string> = {
  ready: 'Connected.', 'not-configured': 'Not configured.', 'desktop-only': 'Desktop app only.', 'missing-key': 'Owner key missing.',
  'identity-mismatch': 'Different owner identity.', 'locked-key': 'Identity locked.', 'delete-pending': 'Removal pending.',
};
export const statusSentence = (status: string) => STATUS_SENTENCE[status] ?? 'Identity unavailable.';

export const savedIdentityLine = (publicKey: string | null | undefined) =>
  publicKey && publicKey.length >= 16 ? `Saved identity · ${publicKey.slice(0, 8)}…${publicKey.slice(-8)}` : 'Stored on this device.';

export function recoveryText(status: string): { text: string; retry: boolean } | null {
  if (status === 'ready' || status === 'not-configured' || status === 'desktop-only') return null;
  if (status === 'missing-key') return { text: 'Reimport your owner key.', retry: false };
  if (status === 'delete-pending') return { text: 'Retry removing this identity.', retry: false };
  return { text: 'Unlock secure storage, then retry.', retry: true };
}

/** Per-agent identity work in flight (owner import and removal wait for it), and removals so far: the account-change generation. */
export const mirelWork = { running: 0, removals: 0 };

export const MIREL_TEXT = {
  busy: 'Wait for the current Mirel operation to finish.',
  saveFailed: 'Could not save the owner identity. Use a valid nsec and unlock secure storage. Remove the saved identity before replacing it.',
  removeFailed: 'Owner credential removal is pending. Unlock secure storage and retry Remove.',
  noAccount: 'Agent account identity is unavailable.',
  changed: 'Account or backend changed. Retry Mirel setup.',
  inProgress: 'Mirel setup is already in progress.',
  stopFirst: 'Stop this agent before changing Mirel.',
  coding: 'Mirel requires a coding runtime.',
  containers: 'Mirel currently supports container agents only.',
  unlock: 'Unlock or configure Mirel in Settings first.',
  elsewhere: 'This Mirel identity was created elsewhere. Its local launch recovery record is unavailable.',
  size: 'Mirel requires a medium or large hosted agent. Resize it before enabling Mirel.',
  relay: 'Choose a supported Mirel relay for this agent.',
  pendingRelay: 'Finish the pending Mirel change before selecting another relay.',
  noRecord: 'This desktop has no Mirel launch recovery record for the agent.',
  rejected: 'Mirel relay rejected enrollment. Retry from this agent’s Integrations.',
  unconfirmed: 'Mirel relay did not confirm enrollment. Retry from this agent’s Integrations.',
  incomplete: 'Mirel setup is incomplete. Your agent and identity are retained; retry in Integrations. Check secure storage and the relay connection.',
  createdIncomplete: 'Agent created. Mirel setup is incomplete; retry in the agent’s Integrations.',
} as const;

const hex = (buffer: ArrayBuffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
const sha256 = async (text: string) => hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));

/** The `begin` context: SHA-256 of the backend base, a line feed and the credential token. */
export const identityContext = (base: string, token: string) => sha256(`${base}\n${token}`);

/** An agent's scope: SHA-256 of the base, the owner user id and the agent id, one per line. */
export async function agentScope(base: string, ownerUserId: string | null | undefined, agentId: string): Promise<{ scope: string } | { error: string }> {
  if (!ownerUserId) return { error: MIREL_TEXT.noAccount };
  return { scope: await sha256(`${base}\n${ownerUserId}\n${agentId}`) };
}

export const CODING_RUNTIMES = ['mirel-agent', 'opencode', 'codex', 'claude-code', 'goose', 'kimi-code', 'pi'];

export interface MirelAgent {
  state: string;
  runtime: string | null;
  size?: string | null;
  runner?: unknown;
  executor?: string | null;
  mirelEnabled: boolean;
}

export interface Binding { owner_public_key?: string; pending?: boolean; relay?: string; applied?: unknown }

/** The status shown for an agent: a binding of another owner key, or a failed read, changes `ready`. */
export function agentStatus(identityStatus: string, identityKey: string | null, binding: Binding | null, readFailed: boolean): string {
  if (readFailed) return 'secure-store-unavailable';
  if (identityStatus === 'ready' && binding?.owner_public_key && identityKey && binding.owner_public_key !== identityKey) return 'identity-mismatch';
  return identityStatus;
}

/** The refusal of turning Mirel on (or off) for an agent, checked before anything changes. */
export function checkToggle(agent: MirelAgent, enable: boolean, o: { status: string; binding: Binding | null; relay: string; busy: boolean; pendingRelay: string | null }): string | null {
  if (o.busy) return MIREL_TEXT.inProgress;
  if (agent.state !== 'STOPPED') return MIREL_TEXT.stopFirst;
  if (!agent.runtime || !CODING_RUNTIMES.includes(agent.runtime)) return MIREL_TEXT.coding;
  if (agent.executor === 'process') return MIREL_TEXT.containers;
  if (!enable) return o.binding ? null : MIREL_TEXT.noRecord;
  if (o.status !== 'ready') return MIREL_TEXT.unlock;
  if (agent.mirelEnabled && !o.binding) return MIREL_TEXT.elsewhere;
  if (!agent.runner && agent.size !== 'medium' && agent.size !== 'large') return MIREL_TEXT.size;
  if (!MIREL_RELAY_URLS.includes(o.relay)) return MIREL_TEXT.relay;
  if (o.pendingRelay && o.pendingRelay !== o.relay) return MIREL_TEXT.pendingRelay;
  return null;
}

/** The checks before starting an agent that has Mirel on. */
export function checkStart(o: { desktop: boolean; status: string; binding: Binding | null; pending: boolean }): string | null {
  if (!o.desktop) return 'Start Mirel agents from the desktop app.';
  if (o.status !== 'ready') return 'Unlock or configure the Mirel owner identity in Settings before starting.';
  if (!o.binding) return 'This desktop has no Mirel launch recovery record. Manage this agent from its original desktop.';
  if (o.pending) return 'Finish Mirel setup in this agent’s Integrations before starting.';
  return null;
}

/** An enrolment POST's answer: null when the relay accepted this event. */
export function checkEnrolment(status: number, body: unknown, eventId: string): string | null {
  if (status < 200 || status > 299) return MIREL_TEXT.rejected;
  const b = body as { accepted?: unknown; event_id?: unknown } | null;
  return b && b.accepted === true && b.event_id === eventId ? null : MIREL_TEXT.unconfirmed;
}

const KEPT_PREFIXES = ['Stop this agent', 'Mirel requires', 'Mirel currently', 'This desktop', 'This Mirel', 'Unlock or configure',
  'Use the desktop', 'Account or backend', 'Choose a supported Mirel relay', 'Finish the pending Mirel'];

/** A failure's text as the per-agent card shows it. */
export function failureText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return KEPT_PREFIXES.some((p) => message.startsWith(p)) ? message : MIREL_TEXT.incomplete;
}

export const relayLabel = (url: string) => url.replace(/^wss:\/\//, '');

/** The agent card's line. */
export function agentCardLine(o: {
  loading: boolean; desktop: boolean; running: boolean; eligible: boolean; status: string; pending: boolean; managedElsewhere: boolean; enabled: boolean;
}): string {
  if (o.loading) return 'Loading…';
  if (!o.desktop) return 'Desktop app only.';
  if (o.running) return 'Read-only while running';
  if (!o.eligible) return 'Container coding agents only.';
  if (o.status !== 'ready' && o.status !== 'not-configured') return statusSentence(o.status);
  if (o.pending) return 'Setup incomplete.';
  if (o.managedElsewhere) return 'Use the desktop that configured this agent.';
  if (o.status !== 'ready') return statusSentence(o.status);
  return o.enabled ? 'On for this agent.' : 'Off for this agent.';
}

// The integrations' rules: provider states as listed, status and action texts, the marketplace
// filter, which buttons a provider shows, the consent steps (start, complete, the new connection
// picked), failure texts, the missing-scope sign-in text, Gmail's checks, and the per-agent access
// states and switches.
import { apiRoot } from '../api/endpoints';
import { messageOf } from '../api/errors';

export interface Connection { connection_id: string; label?: string | null; enabled?: boolean; drafts_only?: boolean }

export interface IntegrationState {
  name: string;
  display_name?: string | null;
  provider_id?: string | null;
  description?: string | null;
  categories?: string[];
  docs_url?: string | null;
  icon_url?: string | null;
  connect_flow?: string | null;
  backend?: string | null;
  backend_available?: boolean;
  connected?: boolean;
  connections: Connection[];
  connection?: Connection | null;
  drafts_only?: boolean;
}

export type Pending = { kind: 'new'; before: string[] } | { kind: 'reconnect'; connectionId: string };

export const GITHUB = 'github';
export const GMAIL = 'gmail-imap';
export const MIREL = 'mirel';

export const TEXT = {
  heading: 'Connected accounts',
  intro: 'Connect third-party accounts here, then choose which agents can use each integration.',
  loading: 'Loading integrations…',
  empty: 'No integrations available yet.',
  loadFailed: 'Could not load integrations.',
  signInOutdated: "This app version's sign-in is out of date. Sign out and sign back in to refresh your permissions.",
  unavailable: 'Service temporarily unavailable',
  verified: ' Connection verified.',
  pending: "Authorization pending; finish the provider's browser flow, then try again.",
  selectReconnect: 'Select an account to reconnect.',
  githubConnected: 'GitHub is already connected. Reconnect the current account instead.',
  reconnectCompletion: "Reconnect completion must be confirmed in the provider's browser flow.",
  githubMultipleComplete: 'Multiple GitHub connections exist. Explicitly disconnect extra connections before continuing.',
  multipleNew: 'Multiple new accounts found. Select an account to verify.',
  selectRename: 'Select an account to rename.',
  selectDisconnect: 'Select an account to disconnect.',
  githubMultiple: 'Multiple GitHub connections exist. Select an extra connection to disconnect explicitly until one remains. No connection is removed automatically.',
  disconnectNote: "Remove the selected connection from Quellan. This does not revoke access on the provider's website.",
  finishTitle: 'Finish in your browser',
} as const;

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** The connections listing as states: `connections` filled from `connection`, `connection` only
 * when there is exactly one, relative icons made absolute against the API root. */
export function readStates(body: unknown, agentsBase: string): IntegrationState[] {
  const raw: unknown[] = Array.isArray(body) ? body
    : body && typeof body === 'object' && Array.isArray((body as { providers?: unknown }).providers) ? (body as { providers: unknown[] }).providers
      // Keyed by provider: only an object is a provider's state (a stray list is not a provider).
      : body && typeof body === 'object' ? Object.entries(body as Record<string, unknown>)
        .filter(([, v]) => v && typeof v === 'object' && !Array.isArray(v)).map(([name, v]) => ({ name, ...(v as object) })) : [];
  const root = apiRoot(agentsBase);
  const out: IntegrationState[] = [];
  for (const item of raw) {
    if (!item || typeof item !== 'object') continue;
    const r = item as Record<string, unknown>;
    const name = text(r.name);
    if (!name) continue;
    const single = r.connection && typeof r.connection === 'object' ? (r.connection as Connection) : null;
    const connections = (list(r.connections).length ? list(r.connections) : single ? [single] : [])
      .filter((c): c is Connection => Boolean(c) && typeof (c as Connection).connection_id === 'string');
    let icon = text(r.icon_url);
    if (icon && !/^[a-z][a-z0-9+.-]*:/i.test(icon)) icon = `${root}${icon.startsWith('/') ? '' : '/'}${icon}`;
    out.push({
      ...(r as object), name, icon_url: icon, connections,
      connection: connections.length === 1 ? connections[0] : null,
      categories: list(r.categories).filter((c): c is string => typeof c === 'string'),
    } as IntegrationState);
  }
  return out;
}

export const displayName = (s: IntegrationState) => s.display_name || s.name;
export const isOauth = (s: IntegrationState) => !s.connect_flow || s.connect_flow === 'oauth';
export const isRelay = (s: IntegrationState) => s.backend === 'relay';
const available = (s: IntegrationState) => s.backend_available !== false;
const githubSingleDisabled = (s: IntegrationState) => s.name === GITHUB && s.connections.length === 1 && s.connections[0].enabled === false;

/** Row and card status; `list` adds the account count of the settings list. */
export function statusText(s: IntegrationState, pending: Pending | undefined, list = false): string {
  if (!available(s)) return TEXT.unavailable;
  if (pending) return s.connected ? 'Reconnect pending in browser' : 'Authorization pending in browser';
  if (s.connected) {
    let t = 'Connected';
    if (githubSingleDisabled(s)) t += ' (disabled)';
    if (list && s.connections.length > 1) t += ` · ${s.connections.length} accounts`;
    return t;
  }
  return 'Not connected';
}

/** "Manage" or "Connect"; null while the backend is unavailable (the marketplace says "Unavailable"). */
export function actionLabel(s: IntegrationState, pending: Pending | undefined): 'Manage' | 'Connect' | null {
  if (s.connected || !isOauth(s) || pending) return 'Manage';
  return available(s) ? 'Connect' : null;
}

export interface DetailButtons {
  connect: 'Connect' | 'Add account' | null;
  reconnect: boolean;
  refresh: boolean;
  importGuide: boolean;
  accounts: boolean;
  githubMultiple: boolean;
  disconnect: boolean;
}

export function detailButtons(s: IntegrationState, pending: Pending | undefined): DetailButtons {
  const github = s.name === GITHUB;
  const relay = isRelay(s);
  const oauth = isOauth(s);
  const connected = Boolean(s.connected);
  return {
    connect: oauth && (!connected || (!relay && !github)) ? (connected ? 'Add account' : 'Connect') : null,
    reconnect: oauth && connected && !relay && !(github && s.connections.length > 1),
    refresh: !oauth || pending?.kind === 'reconnect',
    importGuide: !oauth,
    accounts: !relay && s.connections.length > 0 && !(github && s.connections.length === 1),
    githubMultiple: github && s.connections.length > 1,
    disconnect: connected || s.connections.length > 0,
  };
}

export const accountLabel = (c: Connection) => `${c.label || c.connection_id}${c.enabled === false ? ' (disabled)' : ''}`;

export interface MarketFilter { scope: 'discover' | 'connected'; search: string; category: string | null }

export function categoriesOf(states: IntegrationState[]): string[] {
  return [...new Set(states.flatMap((s) => s.categories ?? []))].sort();
}

export function marketplace(states: IntegrationState[], f: MarketFilter): IntegrationState[] {
  const q = f.search.toLowerCase();
  return states.filter((s) => {
    if (f.scope === 'connected' && !s.connected) return false;
    if (f.category && !(s.categories ?? []).includes(f.category)) return false;
    if (!q) return true;
    return [s.name, s.provider_id, s.display_name, s.description, ...(s.categories ?? [])].some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
  });
}

export function marketEmptyText(f: MarketFilter, connectedCount: number): string {
  return f.scope === 'connected' && connectedCount === 0 ? 'No connected accounts yet.' : 'No connectors match these filters.';
}

/** The start call's query, or the refusal. */
export function startPlan(s: IntegrationState, reconnect: boolean, selected: string | null):
  { query: { connection_id?: string; new_connection?: 'true' }; pending: Pending } | { error: string } {
  if (reconnect) {
    if (!selected) return { error: TEXT.selectReconnect };
    return { query: { connection_id: selected }, pending: { kind: 'reconnect', connectionId: selected } };
  }
  if (s.name === GITHUB && s.connections.length > 0) return { error: TEXT.githubConnected };
  const before = s.connections.map((c) => c.connection_id);
  const askNew = s.name !== GITHUB && !isRelay(s) && s.connections.length > 0;
  return { query: askNew ? { new_connection: 'true' } : {}, pending: { kind: 'new', before } };
}

/** Which connection "I've connected" verifies: exactly one new id, a selected one among them first. */
export function completionTarget(s: IntegrationState, pending: Pending | undefined, selected: string | null): { id: string | null } | { error: string } {
  if (!pending || pending.kind !== 'new') return { error: TEXT.reconnectCompletion };
  if (isRelay(s)) return { id: null };
  if (!available(s)) return { error: TEXT.unavailable };
  if (s.name === GITHUB && s.connections.length > 1) return { error: TEXT.githubMultipleComplete };
  const fresh = s.connections.map((c) => c.connection_id).filter((id) => !pending.before.includes(id));
  if (selected && fresh.includes(selected)) return { id: selected };
  if (fresh.length > 1) return { error: TEXT.multipleNew };
  if (fresh.length === 0) return { error: TEXT.pending };
  return { id: fresh[0] };
}

export type Action = 'connect' | 'reconnect' | 'disconnect' | 'refresh' | 'complete' | 'rename';

/** An action's failure: the pending text for an incomplete connection, else the message, else "Could not …". */
export function actionFailure(error: unknown, action: Action, provider: string): string {
  const e = error as { statusCode?: number; detail?: unknown };
  if (e?.statusCode === 409 && e.detail === 'Connection is not complete') return TEXT.pending;
  const m = error === undefined || error === null ? '' : messageOf(error);
  if (m) return m;
  if (action === 'complete') return 'Could not finish the connection.';
  if (action === 'rename') return 'Could not rename the account.';
  return `Could not ${action} ${provider}.`;
}

/** HTTP 403 whose message holds "requires {scope} access". */
export function isMissingScope(error: unknown): boolean {
  if ((error as { statusCode?: number })?.statusCode !== 403) return false;
  return /(^|\s)requires\s+\S+\s+access(?=$|[\s.,;:!)])/i.test(messageOf(error));
}

export function loadFailure(error: unknown): { text: string; signOut: boolean; details: string | null } {
  if (isMissingScope(error)) return { text: TEXT.signInOutdated, signOut: true, details: messageOf(error) };
  const m = messageOf(error);
  return { text: m || TEXT.loadFailed, signOut: false, details: null };
}

// Gmail -------------------------------------------------------------------------------------------

export const GMAIL_DOMAINS = ['gmail.com', 'googlemail.com'];
export const GOOGLE_APP_PASSWORDS = 'https://myaccount.google.com/apppasswords';

export const GMAIL_TEXT = {
  noAt: 'Add your Gmail address.',
  company: 'Not connected. Your company doesn’t allow this method.',
  password: 'App passwords are 16 letters from Google’s app password page, not your normal password.',
  connected: 'Gmail connected. Your agent can now search and read your inbox, save drafts, and send mail you approve.',
  removed: 'Gmail is disconnected. Please also delete the app password at Google, so it can’t be used again.',
  draftsOn: 'Drafts only: your agent saves drafts and can’t send.',
  draftsOff: 'Your agent can ask you to send mail.',
  approval: 'Nothing gets sent without your approval: your agent asks you before each email. You can disconnect at any time.',
  unreachable: 'Gmail could not be reached. Try again.',
} as const;

export function checkGmail(address: string, password: string, domains = GMAIL_DOMAINS): { address: string } | { error: string } {
  const a = address.trim().toLowerCase();
  if (!a.includes('@')) return { error: GMAIL_TEXT.noAt };
  if (!domains.some((d) => a.endsWith(`@${d}`))) return { error: GMAIL_TEXT.company };
  if (!/^[a-z]{16}$/.test(password.replace(/\s/g, '').toLowerCase())) return { error: GMAIL_TEXT.password };
  return { address: a };
}

export function gmailFailure(error: unknown): string {
  const e = error as { statusCode?: number; detail?: unknown };
  if ((e?.statusCode === 400 || e?.statusCode === 422) && typeof e.detail === 'string' && e.detail) return e.detail;
  return GMAIL_TEXT.unreachable;
}

// Agent access ------------------------------------------------------------------------------------

export const GH_TOKEN = 'GH_TOKEN';
export const MCP_SECRET = 'VRELL_ADDITIONAL_MCP_SERVERS';

export const ACCESS_TEXT = {
  readOnly: 'Read-only while this agent is running — Stop the agent to edit these launch settings. Loading saved values does not change the running process.',
  readOnlyPrefix: 'Read-only while running · ',
  secretsFailed: 'Could not load secret names',
  ghSaveFailed: 'Could not save GitHub PAT. Try again.',
  ghRemoveFailed: 'Could not remove GitHub PAT. Try again.',
  mcpLoadFailed: 'Could not load MCP servers.',
  mcpSaveFailed: 'Could not save MCP servers. Check that the agent is stopped and try again.',
  connectorFailed: 'Could not update connector settings.',
  connectorSaved: 'Launch settings saved · connection unverified',
  connectorLine: 'Agent launch configuration',
} as const;

/** Secret names from the listing, whatever envelope it came in. */
export function secretNames(body: unknown): string[] {
  const raw = Array.isArray(body) ? body : body && typeof body === 'object'
    ? list((body as { names?: unknown }).names).length ? (body as { names: unknown[] }).names
      : list((body as { secrets?: unknown }).secrets).length ? (body as { secrets: unknown[] }).secrets
        : list((body as { items?: unknown }).items)
    : [];
  return raw.map((v) => (typeof v === 'string' ? v : text((v as { name?: unknown; key?: unknown })?.name) ?? text((v as { key?: unknown })?.key))).filter((v): v is string => Boolean(v));
}

export const githubState = (names: string[]) => (names.includes(GH_TOKEN) ? 'Configured' : 'Not configured');
export const mcpState = (names: string[]) => (names.includes(MCP_SECRET) ? 'Launch list saved' : 'No secret list saved');

/** The line under an access row: read-only prefix while the agent runs. */
export const accessLine = (running: boolean, line: string) => (running ? ACCESS_TEXT.readOnlyPrefix : '') + line;

/** Saving the token: blank closes without a change; otherwise the trimmed value. */
export const tokenToSave = (typed: string): string | null => (typed.trim() ? typed.trim() : null);

// Per-agent switches of connected accounts: this device only.
export const offKey = (agentId: string) => `desktop-ng-agent-integrations-off:${agentId}`;

export function readOff(raw: string | null): string[] {
  try {
    const v = JSON.parse(raw ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function toggleOff(off: string[], key: string, on: boolean): string[] {
  const rest = off.filter((k) => k !== key);
  return on ? rest : [...rest, key];
}

/** The switches: connected providers except Mirel, the GitHub App titled as the proxy. */
export function agentSwitches(states: IntegrationState[], off: string[]) {
  return states.filter((s) => s.connected && s.name !== MIREL).map((s) => {
    const on = !off.includes(s.name);
    return {
      key: s.name,
      title: s.name === GITHUB ? 'GitHub App · Proxy' : displayName(s),
      line: s.description || (on ? 'On for this agent.' : 'Off for this agent.'),
      on,
    };
  });
}

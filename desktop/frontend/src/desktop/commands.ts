// The desktop's own commands as the screens call them, each with its browser behaviour, and the
// one guard every account change runs under.
import { inDesktop, invoke, listen } from '../ipc/ipc';
import { DEFAULT_API_BASE } from '../config/hosts';
import { agentsBase, consolePage } from '../api/endpoints';
import {
  WEB_BASE_KEY, WEB_TOKEN_KEY, clearWebCredential, readStorage, webApiBase, writeStorage,
} from '../api/credentials';
import { BackendClient, dropBackendClient } from '../api/client';

export interface AuthStatus {
  signed_in: boolean;
  api_base: string;
}

export interface NetworkChoice {
  mode: 'system' | 'custom';
  proxy_url: string | null;
  no_proxy: string | null;
}

export interface NetworkSnapshot {
  saved: NetworkChoice;
  active: NetworkChoice;
  restart_required: boolean;
  error: string | null;
  supported: boolean;
}

export interface RunnerStatus {
  runner_id: string | null;
  supported: boolean;
  available: boolean;
  preference_enabled: boolean;
  enabled: boolean;
  state: string;
  error: string | null;
  modes: string[];
  mode: string | null;
  distributions: { name: string; version?: string }[];
  selected_distribution: string | null;
  [key: string]: unknown;
}

export const LOCAL_RUNNER_ID_KEY = 'quellan.local-runner.id';

export const BROWSER_TEXT = {
  network: 'Configure your browser or operating system proxy outside this app.',
  export: 'Chrome extension export requires the desktop app.',
  runner: 'Local runner controls require the desktop app.',
  runnerStatus: 'The bundled local runner requires the desktop app; it cannot run in a browser.',
  macSharing: 'Mac sharing requires the desktop app.',
};

// ---- account change guard ------------------------------------------------------------------

/** The change did not run: another one is running, or the local runner is not confirmed off. */
export class AccountChangeRefused extends Error {}

let accountChangeRunning = false;
let accountGeneration = 0;
let identityBegun = false;
const resetHooks = new Set<() => void>();
let cancelRunnerEnable: () => Promise<void> = async () => {};

export function accountChangeInProgress(): boolean {
  return accountChangeRunning;
}

export function currentAccountGeneration(): number {
  return accountGeneration;
}

/** Called at every account change (the conversation pool closes its sockets here). */
export function onAccountReset(hook: () => void): () => void {
  resetHooks.add(hook);
  return () => resetHooks.delete(hook);
}

export function noteIdentityBegin(): void {
  identityBegun = true;
}

export function setRunnerEnableCanceller(cancel: () => Promise<void>): void {
  cancelRunnerEnable = cancel;
}

/** Forgets everything bound to the account: pooled sockets, the client, runner and identity work. */
export function resetAccountState(): void {
  for (const hook of [...resetHooks]) {
    try {
      hook();
    } catch (error) {
      console.error('[quellan] account reset failed:', error);
    }
  }
  accountGeneration++;
  if (identityBegun && inDesktop()) {
    identityBegun = false;
    invoke('plugin:mirel-identity|dispatch', { action: { kind: 'invalidate' } }).catch(() => {});
  }
  void cancelRunnerEnable();
  dropBackendClient();
}

function runnerBlocksChange(status: RunnerStatus): boolean {
  return status.enabled || status.preference_enabled || status.state === 'stopping' || status.state === 'unknown';
}

async function accountChange<T>(run: () => Promise<T>): Promise<T> {
  if (accountChangeRunning) throw new AccountChangeRefused('An account change is already in progress.');
  accountChangeRunning = true;
  try {
    if (inDesktop()) {
      await cancelRunnerEnable();
      const status = await invoke<RunnerStatus>('runner_status');
      if (runnerBlocksChange(status)) {
        const after = await invoke<RunnerStatus>('runner_disable');
        if (after.error || after.enabled || !['stopped', 'unavailable'].includes(after.state)) {
          throw new AccountChangeRefused('Disable the local runner before changing accounts; shutdown is not confirmed.');
        }
      }
    }
    try {
      return await run();
    } finally {
      resetAccountState();
    }
  } finally {
    accountChangeRunning = false;
  }
}

// ---- commands ------------------------------------------------------------------------------

export async function authStatus(): Promise<AuthStatus> {
  if (!inDesktop()) return { signed_in: readStorage(WEB_TOKEN_KEY) !== null, api_base: webApiBase() };
  return invoke<AuthStatus>('auth_status');
}

export async function saveApiKey(key: string): Promise<AuthStatus | null> {
  if (inDesktop()) return accountChange(() => invoke<AuthStatus>('save_api_key', { key }));
  return accountChange(async () => {
    writeStorage(WEB_TOKEN_KEY, key);
    try {
      await new BackendClient({ api_base: webApiBase(), token: key }).listAgents();
    } catch (error) {
      writeStorage(WEB_TOKEN_KEY, null);
      throw error instanceof Error && error.message ? error : new Error('Could not sign in with that key.');
    }
    return { signed_in: true, api_base: webApiBase() };
  });
}

export async function saveApiBase(url: string): Promise<AuthStatus> {
  const text = url.trim();
  if (inDesktop()) return accountChange(() => invoke<AuthStatus>('save_api_base', { url: text }));
  return accountChange(async () => {
    if (!text) writeStorage(WEB_BASE_KEY, null);
    else {
      let normal: string;
      try {
        normal = agentsBase(text).replace(/\/agents$/, '');
      } catch {
        throw new Error(`"${text}" is not a valid backend URL.`);
      }
      writeStorage(WEB_BASE_KEY, normal);
    }
    return { signed_in: readStorage(WEB_TOKEN_KEY) !== null, api_base: webApiBase() };
  });
}

export async function logout(): Promise<void> {
  if (inDesktop()) {
    await accountChange(() => invoke('logout'));
    return;
  }
  await accountChange(async () => clearWebCredential());
}

export async function startLogin(): Promise<void> {
  const status = await authStatus();
  await invoke('start_login', { page: consolePage(status.api_base || DEFAULT_API_BASE, '/app-login') });
}

export async function mintApiKey(sessionToken: string): Promise<void> {
  await accountChange(() => invoke('mint_api_key', { sessionToken }));
}

export async function isAutoUpdateSupported(): Promise<boolean> {
  if (!inDesktop()) return false;
  try {
    return (await invoke<boolean>('is_auto_update_supported')) !== false;
  } catch {
    return true;
  }
}

const systemChoice: NetworkChoice = { mode: 'system', proxy_url: null, no_proxy: null };

export async function getNetworkSettings(): Promise<NetworkSnapshot> {
  if (!inDesktop()) {
    return { saved: { ...systemChoice }, active: { ...systemChoice }, restart_required: false, error: null, supported: false };
  }
  return invoke<NetworkSnapshot>('get_network_settings');
}

export async function saveNetworkSettings(settings: NetworkChoice): Promise<NetworkSnapshot> {
  if (!inDesktop()) throw new Error(BROWSER_TEXT.network);
  return invoke<NetworkSnapshot>('save_network_settings', { settings });
}

export async function chromeExtensionExport(): Promise<{ directory: string; files: number }> {
  if (!inDesktop()) throw new Error(BROWSER_TEXT.export);
  return invoke('chrome_extension_export');
}

function rememberRunner(status: { runner_id?: unknown } | null | undefined): void {
  if (status && typeof status.runner_id === 'string' && status.runner_id) writeStorage(LOCAL_RUNNER_ID_KEY, status.runner_id);
}

export async function runnerStatus(): Promise<RunnerStatus> {
  if (!inDesktop()) {
    return {
      runner_id: null, supported: false, available: false, preference_enabled: false, enabled: false, state: 'unavailable',
      error: BROWSER_TEXT.runnerStatus, modes: [], mode: null, distributions: [], selected_distribution: null,
    };
  }
  const status = await invoke<RunnerStatus>('runner_status');
  rememberRunner(status);
  return status;
}

export async function runnerDisableCommand(): Promise<RunnerStatus> {
  if (!inDesktop()) throw new Error(BROWSER_TEXT.runner);
  const status = await invoke<RunnerStatus>('runner_disable');
  rememberRunner(status);
  return status;
}

export const runnerRemember = rememberRunner;

export async function macSharingStatus(): Promise<Record<string, unknown>> {
  if (!inDesktop()) {
    return { supported: false, availability: 'unavailable', requests_enabled: false, handle: null, detail: BROWSER_TEXT.macSharing, publications: [] };
  }
  return invoke('mac_sharing_status');
}

export async function macSharingRequests(): Promise<unknown[]> {
  if (!inDesktop()) return [];
  return invoke('mac_sharing_requests');
}

/** Mac sharing writes: `mac_sharing_enable` {handle}, `_publish` {agentId, operation}, … */
export async function macSharingWrite(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!inDesktop()) throw new Error(BROWSER_TEXT.macSharing);
  return invoke(command, args);
}

export { listen };

// The integrations' backend calls (connections, consent, Gmail) and an agent's secrets and
// environment as the access editors use them; opening a provider page in the external browser.
import type { BackendClient } from '../api/client';
import { inDesktop, invoke } from '../ipc/ipc';
import { readStates, secretNames, type IntegrationState } from './rules';

const seg = encodeURIComponent;

export async function listStates(client: BackendClient, signal?: AbortSignal): Promise<IntegrationState[]> {
  const body = await client.root.request<unknown>({ path: '/integrations/connections', signal, attempts: 1 });
  return readStates(body, client.agents.base);
}

export async function startConnection(client: BackendClient, provider: string, query: Record<string, string>): Promise<string> {
  const body = await client.root.request<{ authorize_url?: unknown }>({
    method: 'POST', path: `/integrations/connections/${seg(provider)}/start`, query, attempts: 1,
  });
  const url = typeof body?.authorize_url === 'string' ? body.authorize_url : '';
  if (!/^https?:\/\//i.test(url)) throw new Error('The backend returned no authorization page.');
  return url;
}

export async function completeConnection(client: BackendClient, provider: string, connectionId: string | null): Promise<boolean> {
  const body = await client.root.request<{ connected?: unknown }>({
    method: 'POST', path: `/integrations/connections/${seg(provider)}/complete`, query: { connection_id: connectionId }, attempts: 1,
  });
  return body?.connected === true;
}

export function renameConnection(client: BackendClient, provider: string, connectionId: string, label: string | null): Promise<unknown> {
  return client.root.request({ method: 'PATCH', path: `/integrations/connections/${seg(provider)}`, query: { connection_id: connectionId }, json: { label }, attempts: 1 });
}

export function disconnect(client: BackendClient, provider: string, connectionId: string | null): Promise<unknown> {
  return client.root.request({ method: 'DELETE', path: `/integrations/connections/${seg(provider)}`, query: { connection_id: connectionId }, attempts: 1, redirect: 'error' });
}

export const gmail = {
  connect: (client: BackendClient, address: string, password: string) =>
    client.root.request({ method: 'POST', path: '/integrations/gmail/connect', json: { address, app_password: password }, attempts: 1 }),
  test: (client: BackendClient) => client.root.request<{ address?: string }>({ method: 'POST', path: '/integrations/gmail/test', attempts: 1 }),
  settings: (client: BackendClient, draftsOnly: boolean) =>
    client.root.request({ method: 'POST', path: '/integrations/gmail/settings', json: { drafts_only: draftsOnly }, attempts: 1 }),
  remove: (client: BackendClient) => client.root.request({ method: 'DELETE', path: '/integrations/connections/gmail-imap', attempts: 1, redirect: 'error' }),
};

/** External pages open in the system browser (a new tab with no opener in the browser build). */
export async function openExternal(url: string): Promise<void> {
  // Only web pages: a backend-given `javascript:` or `file:` address is never opened.
  if (!/^https?:\/\//i.test(url)) throw new Error('Only http and https pages can be opened.');
  if (inDesktop()) {
    await invoke('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

const dep = (agentId: string) => `/deployments/${seg(agentId)}`;

export const agentStore = {
  async secretNames(client: BackendClient, agentId: string): Promise<string[]> {
    return secretNames(await client.agents.request({ path: `${dep(agentId)}/secrets` }));
  },
  /** A secret's value, or null when it does not exist. */
  async secret(client: BackendClient, agentId: string, key: string): Promise<string | null> {
    try {
      const body = await client.agents.request<{ value?: unknown }>({ path: `${dep(agentId)}/secrets/${seg(key)}` });
      return typeof body?.value === 'string' ? body.value : null;
    } catch (error) {
      if ((error as { statusCode?: number }).statusCode === 404) return null;
      throw error;
    }
  },
  setSecret: (client: BackendClient, agentId: string, key: string, value: string) =>
    client.agents.request({ method: 'PATCH', path: `${dep(agentId)}/secrets/${seg(key)}`, json: { value }, attempts: 1 }),
  deleteSecret: (client: BackendClient, agentId: string, key: string) =>
    client.agents.request({ method: 'DELETE', path: `${dep(agentId)}/secrets/${seg(key)}`, attempts: 1, redirect: 'error' }),
  async env(client: BackendClient, agentId: string): Promise<Record<string, string>> {
    const body = await client.agents.request<unknown>({ path: `${dep(agentId)}/env` });
    const map = body && typeof body === 'object' && (body as { env?: unknown }).env && typeof (body as { env?: unknown }).env === 'object'
      ? (body as { env: Record<string, unknown> }).env : (body ?? {}) as Record<string, unknown>;
    return Object.fromEntries(Object.entries(map).filter(([, v]) => typeof v === 'string')) as Record<string, string>;
  },
  setEnv: (client: BackendClient, agentId: string, key: string, value: string) =>
    client.agents.request({ method: 'PATCH', path: `${dep(agentId)}/env/${seg(key)}`, json: { value }, attempts: 1 }),
  deleteEnv: (client: BackendClient, agentId: string, key: string) =>
    client.agents.request({ method: 'DELETE', path: `${dep(agentId)}/env/${seg(key)}`, attempts: 1, redirect: 'error' }),
};

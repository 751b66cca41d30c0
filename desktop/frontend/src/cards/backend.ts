// The backend calls the cards make: artifact resolutions, pending Gmail sends, and the integration
// states that every connection card shares for 10 s (a revision is read through the conversation's deps).
import type { BackendClient } from '../api/client';

const seg = encodeURIComponent;

/** One attempt: the request id makes an explicit retry safe, a silent one is not needed. */
export function resolveArtifact(client: BackendClient, sessionId: string, artifactId: string, body: unknown): Promise<unknown> {
  return client.agents.request({ method: 'POST', path: `/sessions/${seg(sessionId)}/artifacts/${seg(artifactId)}/resolutions`, json: body, attempts: 1 });
}

export interface MailSend { from?: string; to?: string[] | string; cc?: string[] | string; subject?: string; body?: string; message?: string }

/** The pending send, or null when the backend no longer holds it. */
export async function getMailSend(client: BackendClient, sendId: string): Promise<MailSend | null> {
  try {
    return await client.root.request<MailSend>({ path: `/integrations/gmail/sends/${seg(sendId)}` });
  } catch (error) {
    if ((error as { statusCode?: number }).statusCode === 404) return null;
    throw error;
  }
}

export function decideMailSend(client: BackendClient, sendId: string, send: boolean): Promise<unknown> {
  return client.root.request({ method: 'POST', path: `/integrations/gmail/sends/${seg(sendId)}`, json: { send }, attempts: 1 });
}

export interface IntegrationState {
  name: string;
  display_name?: string;
  categories?: string[];
  backend_available?: boolean;
  connected?: boolean;
}

export const INTEGRATIONS_SHARED_MS = 10_000;
let shared: { at: number; client: BackendClient; read: Promise<Map<string, IntegrationState>> } | null = null;

function readStates(body: unknown): Map<string, IntegrationState> {
  const out = new Map<string, IntegrationState>();
  const list = Array.isArray(body) ? body
    : body && typeof body === 'object' && Array.isArray((body as { providers?: unknown }).providers) ? (body as { providers: unknown[] }).providers
      : body && typeof body === 'object' ? Object.entries(body as Record<string, unknown>).map(([name, v]) => ({ name, ...(v as object) })) : [];
  for (const s of list as IntegrationState[]) if (s && typeof s.name === 'string') out.set(s.name.toLowerCase(), s);
  return out;
}

/** The integration states, read at most once per 10 s for every card (`fresh` bypasses the shared copy). */
export function integrationStates(client: BackendClient, now: number, fresh = false): Promise<Map<string, IntegrationState>> {
  if (!fresh && shared && shared.client === client && now - shared.at < INTEGRATIONS_SHARED_MS) return shared.read;
  const read = client.root.request({ path: '/integrations/connections', attempts: 1 }).then(readStates);
  shared = { at: now, client, read };
  read.catch(() => {
    if (shared?.read === read) shared = null;
  });
  return read;
}

/** Focus or visibility makes the next card read the states again. */
export function forgetIntegrationStates(): void {
  shared = null;
}

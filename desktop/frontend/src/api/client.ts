// The backend client: REST operations on the agents base and the API root, built once from the
// first successful credential lookup and dropped at every account change.
import { agentsBase, apiRoot } from './endpoints';
import { HttpClient } from './http';
import { mapAgent, sortRoster, type AgentSummary } from './agents';
import { lookupCredentials } from './credentials';
import type { Credentials } from './credentials';

export interface Page<T> {
  items: T[];
  hasMore: boolean;
  nextCursor: string | null;
}

/** A page envelope; `has_more`/`next_cursor` and `hasMore`/`nextCursor` are both read. */
export function readPage<T>(body: Record<string, unknown>): Page<T> {
  const items = Array.isArray(body.items) ? (body.items as T[]) : [];
  const more = body.has_more ?? body.hasMore;
  const cursor = body.next_cursor ?? body.nextCursor;
  return { items, hasMore: more === true, nextCursor: typeof cursor === 'string' && cursor ? cursor : null };
}

export const CATALOGUE_PAGE_LIMIT = 100;

export class BackendClient {
  readonly credentials: Credentials;
  readonly agents: HttpClient;
  readonly root: HttpClient;

  constructor(credentials: Credentials, fetchImpl?: typeof fetch) {
    this.credentials = credentials;
    const base = agentsBase(credentials.api_base);
    this.agents = new HttpClient(base, credentials.token, fetchImpl);
    this.root = new HttpClient(apiRoot(base), credentials.token, fetchImpl);
  }

  async listAgents(signal?: AbortSignal): Promise<AgentSummary[]> {
    const body = await this.agents.request<unknown>({ path: '/deployments', signal });
    const list = Array.isArray(body) ? body : readPage<Record<string, unknown>>((body ?? {}) as Record<string, unknown>).items;
    return sortRoster((list as Record<string, unknown>[]).map(mapAgent));
  }

  async getAgent(id: string, signal?: AbortSignal): Promise<AgentSummary> {
    return mapAgent(await this.agents.request({ path: `/deployments/${encodeURIComponent(id)}`, signal }));
  }

  async me(signal?: AbortSignal): Promise<Record<string, unknown> | null> {
    try {
      return await this.root.request({ path: '/api/auth/me', signal });
    } catch (error) {
      if ((error as { statusCode?: number }).statusCode === 404) return null;
      throw error;
    }
  }

  eventsToken(signal?: AbortSignal): Promise<{ ws_url: string; token: string }> {
    return this.agents.request({ method: 'POST', path: '/deployments/events/token', signal, attempts: 1 });
  }

  listRunners(signal?: AbortSignal): Promise<unknown> {
    return this.agents.request({ path: '/runners', signal, attempts: 1 });
  }

  /** Creates a room; one attempt, so a lost answer never creates it twice. */
  createRoom(body: Record<string, unknown>, signal?: AbortSignal): Promise<Record<string, unknown>> {
    return this.agents.request({ method: 'POST', path: '/rooms', json: body, signal, attempts: 1 });
  }

  /** Creates an agent; one attempt. */
  createAgent(body: Record<string, unknown>, signal?: AbortSignal): Promise<Record<string, unknown>> {
    return this.agents.request({ method: 'POST', path: '/deployments', json: body, signal, attempts: 1 });
  }

  /** The whole session catalogue of an agent, 100 at a time, for at most 100 pages. */
  async sessionCatalogue(agentId: string, signal?: AbortSignal): Promise<unknown[]> {
    const items: unknown[] = [];
    const seen = new Set<string>();
    let cursor: string | null = null;
    for (let page = 0; page < CATALOGUE_PAGE_LIMIT; page++) {
      const body: Record<string, unknown> = await this.agents.request<Record<string, unknown>>({
        path: '/sessions', query: { agent_id: agentId, cursor, limit: 100 }, signal,
      });
      const p: Page<unknown> = readPage(body ?? {});
      items.push(...p.items);
      if (!p.hasMore || !p.nextCursor) return items;
      if (seen.has(p.nextCursor)) throw new Error('Session catalog pagination did not advance. Please retry.');
      seen.add(p.nextCursor);
      cursor = p.nextCursor;
    }
    throw new Error('Session catalog exceeds the 100-page retrieval limit; the complete list could not be loaded.');
  }
}

/** The sign-in exchange of the browser build: one attempt. */
export async function exchangeLoginToken(apiBase: string, privyToken: string, fetchImpl: typeof fetch = fetch): Promise<string> {
  const url = `${apiRoot(agentsBase(apiBase))}/api/auth/login`;
  let response: Response;
  try {
    response = await fetchImpl(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ privy_token: privyToken }) });
  } catch {
    throw new Error('Sign-in failed. Try again.');
  }
  if (!response.ok) throw new Error(`Sign-in failed: ${response.status} ${await response.text().catch(() => '')}`);
  const body = (await response.json().catch(() => ({}))) as { app_token?: unknown; token?: unknown };
  const token = typeof body.app_token === 'string' && body.app_token ? body.app_token : typeof body.token === 'string' && body.token ? body.token : null;
  if (!token) throw new Error('Sign-in failed: the server returned no token.');
  return token;
}

let cached: BackendClient | null = null;

/** Looks up the credentials and returns the cached client (built from the first success). */
export async function backendClient(): Promise<BackendClient> {
  const credentials = await lookupCredentials();
  if (cached) return cached;
  try {
    cached = new BackendClient(credentials);
  } catch (error) {
    console.error('[quellan] sdk init failed:', error);
    throw error;
  }
  return cached;
}

export function dropBackendClient(): void {
  cached = null;
}

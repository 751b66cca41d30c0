// The session list's backend calls: an agent's sessions, the native discovery status and its request,
// and the room a room session belongs to.
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import type { Discovery } from './rules';

type Raw = Record<string, unknown>;

export async function agentSessions(client: BackendClient, id: string, signal?: AbortSignal): Promise<Raw[]> {
  const body = await client.agents.request<Raw>({ path: '/sessions', query: { agent_id: id, limit: 50 }, signal });
  return readPage<Raw>(body ?? {}).items;
}

/** The discovery status as the line reads it; anything that is not an object reads as no status. */
export function readDiscovery(raw: unknown): Discovery | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Raw;
  const text = (v: unknown) => (typeof v === 'string' && v ? v : null);
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
  return {
    status: text(r.status), error: text(r.error), completed_at: text(r.completed_at), history_import: text(r.history_import),
    queued: count(r.queued), importing: count(r.importing), failed: count(r.failed),
  };
}

export async function discoveryStatus(client: BackendClient, agentId: string, signal?: AbortSignal): Promise<Discovery | null> {
  return readDiscovery(await client.agents.request<unknown>({ path: '/sessions/discovery', query: { agent_id: agentId }, signal }));
}

/** Asks the backend to discover the agent's native sessions; one attempt. */
export function requestDiscovery(client: BackendClient, agentId: string): Promise<unknown> {
  return client.agents.request({ method: 'POST', path: '/sessions/discovery', query: { agent_id: agentId }, attempts: 1 });
}

/** The room of a room session, read from the backend (which also says whether the user may open it). */
export async function roomOfSession(client: BackendClient, sessionId: string, signal?: AbortSignal): Promise<string> {
  const body = await client.agents.request<Raw>({ path: `/sessions/${encodeURIComponent(sessionId)}/room`, signal, attempts: 1 });
  const id = body?.room_id;
  if (typeof id !== 'string' || !id) throw new Error('The session did not name its room.');
  return id;
}

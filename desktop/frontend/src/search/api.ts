// The backend calls of the searches: the workspace's session list, memory search and session
// transcript search.
import { readPage, type BackendClient } from '../api/client';
import type { MemoryHit, TranscriptHit, TranscriptPage } from './content';
import type { SessionRecord } from './workspace';

export const SESSION_PAGES = 100;

/** Every session the user can read, 100 at a time; a repeated cursor ends the listing. */
export async function listSessions(client: BackendClient, signal?: AbortSignal): Promise<SessionRecord[]> {
  const out: SessionRecord[] = [];
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (let page = 0; page < SESSION_PAGES; page++) {
    const body: Record<string, unknown> = await client.agents.request({ path: '/sessions', query: { cursor, limit: 100 }, signal });
    const p = readPage<SessionRecord>(body ?? {});
    out.push(...p.items.filter((s) => s && typeof s.id === 'string'));
    if (!p.hasMore || !p.nextCursor || seen.has(p.nextCursor)) break;
    seen.add(p.nextCursor);
    cursor = p.nextCursor;
  }
  return out;
}

/** Memory search: one attempt. */
export async function memorySearch(client: BackendClient, query: string, limit: number, signal: AbortSignal, sessionId?: string): Promise<MemoryHit[]> {
  const body = await client.agents.request<unknown>({ path: '/memory/search', query: { query, session_id: sessionId, limit }, signal, attempts: 1 });
  if (Array.isArray(body)) return body as MemoryHit[];
  const b = (body ?? {}) as Record<string, unknown>;
  return (Array.isArray(b.items) ? b.items : Array.isArray(b.results) ? b.results : []) as MemoryHit[];
}

/** Transcript search across sessions (or within one). */
export async function transcriptSearch(client: BackendClient, query: string, limit: number, cursor: string | null, signal: AbortSignal, sessionId?: string): Promise<TranscriptPage> {
  const body = await client.agents.request<Record<string, unknown>>({ path: '/sessions/search', query: { query, session_id: sessionId, limit, cursor }, signal, attempts: 1 });
  const page = readPage<TranscriptHit>(body ?? {});
  return { items: page.items, nextCursor: page.nextCursor, hasMore: page.hasMore };
}

// The rooms backend calls: room pages, creation, a room's conversations, history pages, sends and
// attachment uploads.
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import type { RoomPage, HistoryRow } from './history';
import type { RoomSummary } from './rules';

const seg = encodeURIComponent;

export interface RoomSession {
  room_id: string;
  session_id: string;
  id?: string;
  title?: string;
  owner_id?: string;
  status?: string;
  agents?: Array<{ agent_id: string; name: string }>;
  users?: Array<{ user_id: string; name?: string; role?: string }>;
  token_limit?: number | null;
  agent_turn_limit?: number | null;
}

/** Every room, page by page until the cursor is empty. */
export async function listRooms(client: BackendClient, signal?: AbortSignal): Promise<RoomSummary[]> {
  const out: RoomSummary[] = [];
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (;;) {
    const body: Record<string, unknown> = await client.agents.request({ path: '/rooms', query: { cursor }, signal });
    const page = readPage<RoomSummary>(body ?? {});
    out.push(...page.items);
    if (!page.nextCursor || seen.has(page.nextCursor)) return out;
    seen.add(page.nextCursor);
    cursor = page.nextCursor;
  }
}

export async function roomSessions(client: BackendClient, roomId: string, signal?: AbortSignal): Promise<RoomSession[]> {
  const body = await client.agents.request<unknown>({ path: `/rooms/${seg(roomId)}/sessions`, signal });
  return Array.isArray(body) ? (body as RoomSession[]) : readPage<RoomSession>((body ?? {}) as Record<string, unknown>).items;
}

export async function historyPage(client: BackendClient, sessionId: string, cursor: string | null, limit: number, signal: AbortSignal): Promise<RoomPage> {
  const body: Record<string, unknown> = await client.agents.request({ path: `/sessions/${seg(sessionId)}/messages`, query: { cursor, limit }, signal });
  const page = readPage<HistoryRow>(body ?? {});
  return { items: page.items, nextCursor: page.nextCursor, hasMore: page.hasMore };
}

export function sendRoomMessage(client: BackendClient, sessionId: string, body: Record<string, unknown>): Promise<unknown> {
  return client.agents.request({ method: 'POST', path: `/sessions/${seg(sessionId)}/room/messages`, json: body, attempts: 1 });
}

export async function uploadRoomFile(client: BackendClient, sessionId: string, file: File): Promise<string> {
  const answer = await client.agents.request<{ id?: unknown; attachment_id?: unknown }>({
    method: 'POST', path: `/sessions/${seg(sessionId)}/room/attachments`, query: { name: file.name, mime_type: file.type || 'application/octet-stream' },
    body: file, contentType: file.type || 'application/octet-stream', attempts: 1,
  });
  const id = answer?.id ?? answer?.attachment_id;
  if (typeof id !== 'string' || !id) throw new Error('The attachment upload returned no id.');
  return id;
}

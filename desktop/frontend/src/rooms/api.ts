// The rooms backend calls: room pages, creation, a room and its conversations, history pages,
// sends, attachment uploads, reactions, grants, invites, edits and the room's status.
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
  kind?: string;
  purpose?: string | null;
  style?: string | null;
  rules?: string[] | null;
  agents?: Array<{ agent_id: string; name: string; internal_session_id?: string }>;
  users?: Array<{ user_id: string; name?: string; role?: string }>;
  token_limit?: number | null;
  agent_turn_limit?: number | null;
  configured_token_limit?: number | null;
  configured_agent_turn_limit?: number | null;
}

/** The parent room as GET /rooms/{id} returns it. */
export interface RoomRecord {
  id: string;
  title?: string | null;
  status?: string;
  purpose?: string | null;
  style?: string | null;
  rules?: string[] | null;
  agents?: Array<string | { agent_id?: string; id?: string }>;
  token_limit?: number | null;
  agent_turn_limit?: number | null;
  created_at?: string;
}

export interface Grant { id: string; subject_type?: string; subject_id?: string; role?: string; member_grant_id?: string | null }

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

export function getRoom(client: BackendClient, roomId: string, signal?: AbortSignal): Promise<RoomRecord> {
  return client.agents.request({ path: `/rooms/${seg(roomId)}`, signal });
}

/** Changes the parent room (brief, limits, agents or status); one attempt. */
export function patchRoom(client: BackendClient, roomId: string, body: Record<string, unknown>): Promise<RoomRecord> {
  return client.agents.request({ method: 'PATCH', path: `/rooms/${seg(roomId)}`, json: body, attempts: 1 });
}

/** One conversation's budget overrides; one attempt. */
export function patchSessionBudgets(client: BackendClient, sessionId: string, body: Record<string, unknown>): Promise<unknown> {
  return client.agents.request({ method: 'PATCH', path: `/sessions/${seg(sessionId)}/budgets`, json: body, attempts: 1 });
}

/** A new conversation of the room with one agent; one attempt. */
export function createRoomSession(client: BackendClient, roomId: string, agentId: string): Promise<RoomSession> {
  return client.agents.request({ method: 'POST', path: `/rooms/${seg(roomId)}/sessions`, json: { agent_id: agentId }, attempts: 1 });
}

/** Adds (emoji) or removes a reaction of the user on a room message; answers the message's reaction metadata when the backend gives it. */
export function react(client: BackendClient, sessionId: string, messageId: string, emoji: string, add: boolean): Promise<unknown> {
  const path = `/sessions/${seg(sessionId)}/room/messages/${seg(messageId)}/reactions`;
  return add
    ? client.agents.request({ method: 'POST', path, json: { emoji }, attempts: 1 })
    : client.agents.request({ method: 'DELETE', path, query: { emoji }, attempts: 1 });
}

export const GRANT_PAGE = 50;

/** Every grant of a room or session: pages of 50, each continued after the last id. */
export async function listGrants(client: BackendClient, kind: 'rooms' | 'sessions', id: string, signal?: AbortSignal): Promise<Grant[]> {
  const out: Grant[] = [];
  let after: string | null = null;
  for (;;) {
    const body: unknown = await client.agents.request<unknown>({ path: `/${kind}/${seg(id)}/grants`, query: { limit: GRANT_PAGE, after }, signal });
    const items: Grant[] = Array.isArray(body) ? (body as Grant[]) : readPage<Grant>((body ?? {}) as Record<string, unknown>).items;
    out.push(...items);
    const last: string | undefined = items.at(-1)?.id;
    if (items.length < GRANT_PAGE || !last || last === after) return out;
    after = last;
  }
}

/** The current user's id (GET /me), null on any failure. */
export async function myUserId(client: BackendClient, signal?: AbortSignal): Promise<string | null> {
  try {
    const body = await client.agents.request<{ user_id?: unknown }>({ path: '/me', signal, attempts: 1 });
    return typeof body?.user_id === 'string' && body.user_id ? body.user_id : null;
  } catch {
    return null;
  }
}

/** Enrols an account in the room by e-mail; answers the member grant. */
export async function enrollMember(client: BackendClient, roomId: string, email: string): Promise<Grant> {
  const body = await client.agents.request<Record<string, unknown>>({ method: 'POST', path: `/rooms/${seg(roomId)}/members`, json: { email }, attempts: 1 });
  const id = body?.grant_id ?? body?.id;
  const subject = body?.subject_id ?? body?.user_id;
  if (typeof id !== 'string' || !id || typeof subject !== 'string' || !subject) throw new Error('The room membership answer named no grant.');
  return { id, subject_type: typeof body.subject_type === 'string' ? body.subject_type : 'user', subject_id: subject, role: typeof body.role === 'string' ? body.role : 'member' };
}

/** Grants one conversation to a room member; `grantId` is chosen once so a retry repeats the same grant. */
export function grantConversation(client: BackendClient, sessionId: string, grantId: string, member: Grant): Promise<unknown> {
  return client.agents.request({
    method: 'POST', path: `/sessions/${seg(sessionId)}/grants/${seg(grantId)}`,
    json: { subject_type: member.subject_type ?? 'user', subject_id: member.subject_id, member_grant_id: member.id }, attempts: 1,
  });
}

export function revokeGrant(client: BackendClient, kind: 'rooms' | 'sessions', id: string, grantId: string): Promise<unknown> {
  return client.agents.request({ method: 'POST', path: `/${kind}/${seg(id)}/grants/${seg(grantId)}/revoke`, attempts: 1 });
}

/** The room conversation's events (participants added, among others). */
export function roomEvents(client: BackendClient, sessionId: string, signal?: AbortSignal): Promise<unknown> {
  return client.agents.request({ path: `/sessions/${seg(sessionId)}/room/events`, signal });
}

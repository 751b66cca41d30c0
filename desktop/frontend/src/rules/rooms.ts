// Room limits and the slug of a new workspace, checked before any request.
export interface RoomDraft {
  title?: string;
  purpose?: string;
  style?: string;
  rules?: string[];
  agents?: string[];
  token_limit?: number | null;
  agent_turn_limit?: number | null;
}

export const DEFAULT_AGENT_TURN_LIMIT = 25;
export const ROOM_MAX_RULES = 32;
export const ROOM_RULE_MAX = 1000;
export const ROOM_MESSAGE_MAX = 65536;

const count = (s: string) => Array.from(s).length;
const limit = (v: unknown) => v === null || v === undefined || (Number.isSafeInteger(v) && (v as number) >= 0);

/** The first broken room limit, or null. */
export function checkRoom(room: RoomDraft): string | null {
  if (room.title !== undefined && count(room.title) > 256) return 'Room title must be at most 256 characters.';
  if (room.purpose !== undefined && count(room.purpose) > 4000) return 'Room purpose must be at most 4000 characters.';
  if (room.style !== undefined && count(room.style) > 2000) return 'Room style must be at most 2000 characters.';
  const rules = room.rules ?? [];
  if (rules.length > ROOM_MAX_RULES) return `A room can have at most ${ROOM_MAX_RULES} rules.`;
  if (rules.some((r) => count(r) > ROOM_RULE_MAX)) return `Each room rule must be at most ${ROOM_RULE_MAX} characters.`;
  const agents = room.agents ?? [];
  if (new Set(agents).size !== agents.length) return 'Each agent can join a room only once.';
  if (!limit(room.token_limit)) return 'The token limit must be a non-negative whole number.';
  if (!limit(room.agent_turn_limit)) return 'The agent turn limit must be a non-negative whole number.';
  return null;
}

export function checkRoomMessage(text: string): string | null {
  if (!text.trim()) return 'A room message cannot be empty.';
  if (count(text) > ROOM_MESSAGE_MAX) return 'A room message is too long.';
  return null;
}

/** The name lower-cased and reduced to a-z, 0-9 and `-`, then `-` and 32 hex digits. */
export function workspaceSlug(name: string, hex32: string): string {
  const suffix = `-${hex32}`;
  let stem = name.toLowerCase().replace(/[^a-z0-9-]+/g, '-');
  stem = stem.slice(0, 255 - suffix.length).replace(/^-+|-+$/g, '');
  return `${stem || 'workspace'}${suffix}`;
}

export const SLUG_TAKEN = 'Workspace slug already exists';

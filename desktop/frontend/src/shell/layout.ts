// Drawer widths, the stored last place, and the first place chosen after the roster loads.
import type { AgentSummary } from '../api/agents';
import { FAILED_STATES } from '../api/agents';

export const LEFT = { def: 238, min: 144, max: 340 };
export const RIGHT = { def: 340, min: 300, max: 560 };
export const SNAP_PX = 14;
export const PHONE_QUERY = '(max-width: 767px)';

/** A stored width: clamped to its bounds; missing, non-numeric or non-positive gives the default. */
export function storedWidth(text: string | null, bounds: { def: number; min: number; max: number }): number {
  const n = text === null ? NaN : Number(text);
  if (!Number.isFinite(n) || n <= 0) return bounds.def;
  return Math.min(bounds.max, Math.max(bounds.min, n));
}

/** A dragged width: clamped, and within 14 px of the default it snaps to the default. */
export function dragWidth(px: number, bounds: { def: number; min: number; max: number }): number {
  const clamped = Math.min(bounds.max, Math.max(bounds.min, px));
  return Math.abs(clamped - bounds.def) <= SNAP_PX ? bounds.def : clamped;
}

export function rightBounds(windowWidth: number) {
  return { ...RIGHT, max: Math.max(RIGHT.min, Math.min(RIGHT.max, windowWidth - 420)) };
}

export type View = 'chat' | 'active' | 'activity' | 'agents' | 'workspaces' | 'rooms' | 'runners' | 'start' | 'create';

export interface LastPlace {
  agentId: string | null;
  home: boolean;
  view: View;
  roomId: string | null;
}

const STORED_VIEWS = ['chat', 'active', 'activity', 'agents', 'workspaces', 'rooms', 'runners', 'start'];

export function readLastPlace(text: string | null): LastPlace | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Record<string, unknown>;
    if (!v || typeof v !== 'object') return null;
    const view = v.view === 'search' ? 'chat' : v.view;
    if (typeof view !== 'string' || !STORED_VIEWS.includes(view)) return null;
    return {
      agentId: typeof v.agentId === 'string' ? v.agentId : null,
      home: v.home === true,
      view: view as View,
      roomId: typeof v.roomId === 'string' ? v.roomId : null,
    };
  } catch {
    return null;
  }
}

export interface Place {
  agentId: string | null;
  view: View;
  roomId: string | null;
  home: boolean;
  openDrawer?: boolean;
}

/** The first place after the roster loads, from the stored last place. */
export function firstPlace(stored: LastPlace | null, roster: AgentSummary[], phone: boolean): Place {
  let last = stored;
  if (last && !phone && (last.view === 'agents' || (last.view === 'rooms' && !last.roomId))) last = { ...last, view: 'chat' };
  if (last?.agentId) {
    const agent = roster.find((a) => a.id === last!.agentId);
    if (agent && (last.view !== 'chat' || !FAILED_STATES.includes(agent.state))) {
      return { agentId: agent.id, view: last.view, roomId: last.roomId, home: false };
    }
  } else if (last && last.view !== 'chat') {
    return { agentId: null, view: last.view, roomId: last.roomId, home: last.home };
  }
  if (phone) {
    const tavrik = roster.find((a) => a.slot_type === 'tavrik');
    if (tavrik) return { agentId: tavrik.id, view: 'chat', roomId: null, home: false };
  }
  const working = roster.find((a) => !FAILED_STATES.includes(a.state));
  if (working) return { agentId: working.id, view: 'chat', roomId: null, home: false };
  if (!phone) return { agentId: null, view: 'chat', roomId: null, home: false, openDrawer: true };
  return { agentId: null, view: 'agents', roomId: null, home: false };
}

const ROOM_PATH = /^\/rooms\/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\/?$/i;

/** The room a page opened at `/rooms/{uuid}` (any case, an optional trailing slash) names, lower-cased. */
export function roomFromPath(pathname: string): string | null {
  const m = ROOM_PATH.exec(pathname);
  return m ? m[1].toLowerCase() : null;
}

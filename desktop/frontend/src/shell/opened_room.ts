// The room the page was opened at (`/rooms/{uuid}`), read once at load; the workspace takes it as
// its first place, and once a session exists the address goes back to `/`.
import { roomFromPath } from './layout';

let opened: string | null = typeof location === 'undefined' ? null : roomFromPath(location.pathname);

export function takeOpenedRoom(): string | null {
  const room = opened;
  opened = null;
  return room;
}

/** Puts `/` in place of a room address (the session exists now). */
export function forgetRoomPath(): void {
  if (typeof location !== 'undefined' && roomFromPath(location.pathname)) history.replaceState(history.state, '', '/');
}

// Session pins: a JSON object in local storage keyed by agent id and session id joined by `:`,
// broadcast to the page (and to other windows through the storage event) when it changes.
import { readStorage, writeStorage } from '../api/credentials';

export const PINS_KEY = 'desktop-ng-session-pins';
export const PINS_EVENT = 'desktop-ng-session-pins-changed';

export const pinKey = (agentId: string, sessionId: string) => `${agentId}:${sessionId}`;

/** The stored pins; a missing or malformed value reads as none. */
export function readPins(text: string | null): Record<string, unknown> {
  try {
    const v = JSON.parse(text ?? '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/** The pins after flipping one session; an unpinned session's key is removed. */
export function togglePin(pins: Record<string, unknown>, agentId: string, sessionId: string): Record<string, unknown> {
  const key = pinKey(agentId, sessionId);
  const next = { ...pins };
  if (next[key]) delete next[key];
  else next[key] = true;
  return next;
}

export const isPinned = (pins: Record<string, unknown>, agentId: string, sessionId: string) => Boolean(pins[pinKey(agentId, sessionId)]);

export function currentPins(): Record<string, unknown> {
  return readPins(readStorage(PINS_KEY));
}

export function flipPin(agentId: string, sessionId: string): void {
  writeStorage(PINS_KEY, JSON.stringify(togglePin(currentPins(), agentId, sessionId)));
  window.dispatchEvent(new CustomEvent(PINS_EVENT));
}

/** Calls `changed` whenever the pins change here or in another window. */
export function followPins(changed: () => void): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === PINS_KEY || e.key === null) changed();
  };
  window.addEventListener(PINS_EVENT, changed);
  window.addEventListener('storage', onStorage);
  return () => {
    window.removeEventListener(PINS_EVENT, changed);
    window.removeEventListener('storage', onStorage);
  };
}

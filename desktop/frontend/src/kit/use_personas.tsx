// The per-agent display overrides as React state, followed here and in other windows. One reading
// of the stored overrides serves every component (a roster draws an avatar per agent).
import { useSyncExternalStore } from 'react';
import { currentPersonas, PERSONAS_EVENT, PERSONAS_KEY, type Personas } from './personas';

let cached: Personas | null = null;
const listeners = new Set<() => void>();

function changed() {
  cached = null;
  listeners.forEach((l) => l());
}
function onStorage(e: StorageEvent) {
  if (e.key === PERSONAS_KEY || e.key === null) changed();
}

function subscribe(listener: () => void): () => void {
  if (!listeners.size) {
    window.addEventListener(PERSONAS_EVENT, changed);
    window.addEventListener('storage', onStorage);
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size) return;
    window.removeEventListener(PERSONAS_EVENT, changed);
    window.removeEventListener('storage', onStorage);
    cached = null;
  };
}

function snapshot(): Personas {
  cached ??= currentPersonas();
  return cached;
}

/** The overrides, followed here and in other windows. */
export function usePersonas(): Personas {
  return useSyncExternalStore(subscribe, snapshot);
}

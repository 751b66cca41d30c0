// The window's appearance: one preference (light, dark or system) that the Theme follows, and the
// light or dark it resolves to. Whoever owns the stored preference calls `setAppearance`.
import { useSyncExternalStore } from 'react';

export type Appearance = 'light' | 'dark' | 'system';
export type Resolved = 'light' | 'dark';

let preference: Appearance = 'system';
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((l) => l());

export function appearance(): Appearance {
  return preference;
}

export function setAppearance(next: Appearance): void {
  if (next === preference) return;
  preference = next;
  notify();
}

export function subscribeAppearance(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const darkQuery = () => (typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null);

function subscribeSystem(listener: () => void): () => void {
  const q = darkQuery();
  q?.addEventListener('change', listener);
  return () => q?.removeEventListener('change', listener);
}

export function resolveAppearance(pref: Appearance, systemDark: boolean): Resolved {
  if (pref === 'system') return systemDark ? 'dark' : 'light';
  return pref;
}

/** The preference, what it resolves to now (following the system's setting), and its setter. */
export function useAppearance(): { preference: Appearance; resolved: Resolved; setAppearance: (a: Appearance) => void } {
  const pref = useSyncExternalStore(subscribeAppearance, appearance);
  const systemDark = useSyncExternalStore(subscribeSystem, () => Boolean(darkQuery()?.matches));
  return { preference: pref, resolved: resolveAppearance(pref, systemDark), setAppearance };
}

// The update state of this run, shared by the Updates section, the Settings dot and the update
// banner: checked on its first use (and again on request), one check or install at a time.
import { useEffect, useSyncExternalStore } from 'react';
import { checkForUpdate, installUpdate, type UpdateState } from '../desktop/updates';
import { readStorage, writeStorage } from '../api/credentials';

export const DISMISSED_KEY = 'desktop-ng-update-dismissed';

let state: UpdateState | null = null;
let started = false;
const listeners = new Set<() => void>();
const set = (next: UpdateState) => {
  state = next;
  for (const l of [...listeners]) l();
};

export function subscribeUpdates(l: () => void): () => void {
  listeners.add(l);
  return () => void listeners.delete(l);
}

export const currentUpdate = () => state;

/** A check: the automatic one on first use, or one the user asked for. */
export function checkUpdates(userAsked: boolean): void {
  if (state?.status === 'downloading') return;
  started = true;
  set({ status: 'checking' });
  void checkForUpdate(userAsked).then(set);
}

export function installAvailable(): void {
  if (state?.status !== 'available') return;
  void installUpdate(state.rid, set).then(set);
}

/** The state, checking once per run on first use. */
export function useUpdateState(): UpdateState | null {
  const s = useSyncExternalStore(subscribeUpdates, currentUpdate);
  useEffect(() => {
    if (!started) checkUpdates(false);
  }, []);
  return s;
}

export const dismissedVersion = () => readStorage(DISMISSED_KEY);
export function dismissVersion(version: string): void {
  writeStorage(DISMISSED_KEY, version);
  for (const l of [...listeners]) l();
}

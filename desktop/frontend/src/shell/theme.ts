// The Theme preference: `desktop-ng-theme` holds light, dark or system (anything else reads as
// system); a change is announced with `desktop-ng-theme-change` in this window and reaches other
// windows through the `storage` event.
import { readStorage, writeStorage } from '../api/credentials';

export type ThemePreference = 'light' | 'dark' | 'system';

export const THEME_KEY = 'desktop-ng-theme';
export const THEME_EVENT = 'desktop-ng-theme-change';
export const THEME_CHOICES: Array<[ThemePreference, string]> = [['system', 'System'], ['light', 'Light'], ['dark', 'Dark']];

export function readTheme(text: string | null | undefined): ThemePreference {
  return text === 'light' || text === 'dark' || text === 'system' ? text : 'system';
}

export function storedTheme(): ThemePreference {
  return readTheme(readStorage(THEME_KEY));
}

/** Stores the choice and announces it to this window's views. */
export function saveTheme(next: ThemePreference): void {
  writeStorage(THEME_KEY, next);
  window.dispatchEvent(new CustomEvent(THEME_EVENT, { detail: next }));
}

/**
 * Calls `apply` with the stored preference now and after every change: this window's own notice,
 * or another window's write of the key (or of the whole storage, cleared). Returns the release.
 */
export function followTheme(apply: (pref: ThemePreference) => void, target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): () => void {
  const onChange = () => apply(storedTheme());
  const onStorage = (e: Event) => {
    const key = (e as StorageEvent).key;
    if (key === THEME_KEY || key === null) onChange();
  };
  target.addEventListener(THEME_EVENT, onChange);
  target.addEventListener('storage', onStorage);
  onChange();
  return () => {
    target.removeEventListener(THEME_EVENT, onChange);
    target.removeEventListener('storage', onStorage);
  };
}

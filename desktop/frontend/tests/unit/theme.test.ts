// The Theme preference: what a stored value reads as, and which events carry a change.
import { afterEach, describe, expect, it } from 'vitest';
import { THEME_EVENT, THEME_KEY, followTheme, readTheme, saveTheme } from '../../src/shell/theme';

describe('theme preference', () => {
  it.each([
    ['light', 'light'], ['dark', 'dark'], ['system', 'system'], [null, 'system'], ['', 'system'], ['Dark', 'system'], ['"dark"', 'system'], ['auto', 'system'],
  ] as Array<[string | null, string]>)('stored %j reads as %s', (text, pref) => expect(readTheme(text)).toBe(pref));

  const items = new Map<string, string>();
  afterEach(() => {
    items.clear();
    delete (globalThis as { window?: unknown }).window;
    delete (globalThis as { localStorage?: unknown }).localStorage;
  });

  it('follows this window\'s notice and other windows\' writes of the key, not of other keys', () => {
    const target = new EventTarget();
    (globalThis as { window?: unknown }).window = target;
    (globalThis as { localStorage?: unknown }).localStorage = {
      getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k),
    };
    const seen: string[] = [];
    const release = followTheme((p) => seen.push(p), target as unknown as Window);
    saveTheme('dark');
    expect(items.get(THEME_KEY)).toBe('dark');
    // Another window wrote the key (the storage event carries it; this window reads the store).
    items.set(THEME_KEY, 'light');
    target.dispatchEvent(Object.assign(new Event('storage'), { key: THEME_KEY }));
    target.dispatchEvent(Object.assign(new Event('storage'), { key: 'desktop-ng-chat-mode' }));
    items.set(THEME_KEY, 'bogus');
    target.dispatchEvent(Object.assign(new Event('storage'), { key: null }));
    release();
    target.dispatchEvent(new CustomEvent(THEME_EVENT));
    expect(seen).toEqual(['system', 'dark', 'light', 'system']);
  });
});

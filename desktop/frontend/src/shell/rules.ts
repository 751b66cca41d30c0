// Rules of the shell's pieces: the account menu's name and plan, the update banner's version test,
// the drawer keys, the phone top bars that give way to a scrolled transcript, and the tab bar.
import type { UpdateState } from '../desktop/updates';

const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : null);

/** Profile name (not a `did:`), else e-mail, else the API key's name, else "Account". */
export function accountName(me: Record<string, unknown> | null, keyName: string | null): string {
  const name = text(me?.name);
  return (name && !name.startsWith('did:') ? name : null) ?? text(me?.email) ?? text(keyName) ?? 'Account';
}

/** "{plan} plan", or null when the account names none. */
export function planLine(me: Record<string, unknown> | null): string | null {
  const plan = text(me?.plan_id) ?? text(me?.user_type);
  return plan ? `${plan} plan` : null;
}

/**
 * Whether `candidate` is newer than `running`: both split on `.`, `+` and `-`; all parts numeric →
 * compared part by part (a missing part is 0); otherwise any difference counts as newer.
 */
export function isNewerVersion(candidate: string, running: string): boolean {
  const a = candidate.split(/[.+-]/);
  const b = running.split(/[.+-]/);
  const numeric = [...a, ...b].every((p) => /^\d+$/.test(p));
  if (!numeric) return candidate !== running;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = Number(a[i] ?? 0);
    const y = Number(b[i] ?? 0);
    if (x !== y) return x > y;
  }
  return false;
}

/** The version the banner offers, or null: an available update, not dismissed, newer than this one. */
export function bannerVersion(state: UpdateState | null, dismissed: string | null, running: string | null): string | null {
  if (state?.status !== 'available' || running === null) return null;
  if (state.version === dismissed || !isNewerVersion(state.version, running)) return null;
  return state.version;
}

/** The Settings dot: an update is available or downloading. */
export const settingsDot = (state: UpdateState | null) => state?.status === 'available' || state?.status === 'downloading';

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  target: EventTarget | null;
}

export const isTyping = (target: EventTarget | null) => {
  const e = target as HTMLElement | null;
  return Boolean(e && (e.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(e.tagName)));
};

/** Cmd/Ctrl+B toggles the navigation drawer, with Shift the right one; never while typing. */
export function drawerKey(e: KeyLike, mac: boolean): 'left' | 'right' | null {
  if (e.key.toLowerCase() !== 'b' || e.altKey || e.isComposing || isTyping(e.target)) return null;
  if (!(mac ? e.metaKey : e.ctrlKey)) return null;
  return e.shiftKey ? 'right' : 'left';
}

export const HIDE_AFTER_PX = 8;
export const SHOW_AFTER_PX = 4;

/**
 * The phone top bar while a transcript scrolls: hidden once it has moved down by more than 8 px
 * since the bar last showed, back after an upward move of 4 px. `anchor` is where the current run
 * of one direction began.
 */
export interface BarScroll {
  hidden: boolean;
  last: number;
  anchor: number;
}

export function scrolled(s: BarScroll, top: number): BarScroll {
  const down = top > s.last;
  const up = top < s.last;
  // A change of direction starts a new run.
  const anchor = (down && s.last < s.anchor) || (up && s.last > s.anchor) ? s.last : s.anchor;
  if (!s.hidden && top - anchor > HIDE_AFTER_PX) return { hidden: true, last: top, anchor: top };
  if (s.hidden && anchor - top >= SHOW_AFTER_PX) return { hidden: false, last: top, anchor: top };
  return { hidden: s.hidden, last: top, anchor };
}

/** The phone tab bar's Activity label. */
export const activityTabLabel = (n: number) => `Activity, ${n} need you`;

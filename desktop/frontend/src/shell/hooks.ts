// The shell's behaviours as hooks: the drawer keys, a drawer's stored and dragged width, and the
// phone top bar that gives way while a transcript scrolls down.
import { useEffect, useRef, useState } from 'react';
import { readStorage, writeStorage } from '../api/credentials';
import { dragWidth, storedWidth } from './layout';
import { drawerKey, scrolled, type BarScroll } from './rules';

const isMac = () => typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);

/** Cmd/Ctrl+B and Cmd/Ctrl+Shift+B. */
export function useDrawerKeys(toggle: (which: 'left' | 'right') => void): void {
  const latest = useRef(toggle);
  latest.current = toggle;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const which = drawerKey(e, isMac());
      if (!which) return;
      e.preventDefault();
      latest.current(which);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

type Bounds = { def: number; min: number; max: number };

/**
 * A drawer's width: read from `key` (clamped to the bounds), changed by dragging its handle
 * (snapping to the default within 14 px), stored when the drag ends, reset by a double click.
 * `edge` says which side of the drawer the handle is on: the width grows away from it.
 */
export function useDrawerWidth(key: string, bounds: Bounds, edge: 'right' | 'left') {
  const [width, setWidth] = useState(() => storedWidth(readStorage(key), bounds));
  // The bounds may narrow with the window (the right drawer's maximum).
  useEffect(() => {
    setWidth((w) => Math.min(bounds.max, Math.max(bounds.min, w)));
  }, [bounds.min, bounds.max]);
  const start = (e: React.PointerEvent) => {
    e.preventDefault();
    const move = (ev: PointerEvent) => setWidth(dragWidth(edge === 'right' ? ev.clientX : window.innerWidth - ev.clientX, bounds));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setWidth((w) => {
        writeStorage(key, String(w));
        return w;
      });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const reset = () => {
    setWidth(bounds.def);
    writeStorage(key, String(bounds.def));
  };
  return { width, handle: { onPointerDown: start, onDoubleClick: reset } };
}

/**
 * Whether the phone top bar is hidden: scrolls of any transcript under `root` (caught on their way
 * down, they do not bubble) drive it; focus in the composer or the header brings it back.
 */
export function useHidingBar(root: React.RefObject<HTMLElement | null>, header: React.RefObject<HTMLElement | null>, on: boolean): boolean {
  const [hidden, setHidden] = useState(false);
  useEffect(() => {
    if (!on) {
      setHidden(false);
      return;
    }
    const el = root.current;
    if (!el) return;
    // The run of the element that scrolled last; another element starts a new one.
    let run: { target: EventTarget; state: BarScroll } | null = null;
    let shownHidden = false;
    const onScroll = (e: Event) => {
      const target = e.target as HTMLElement;
      if (!target || typeof target.scrollTop !== 'number') return;
      if (!run || run.target !== target) run = { target, state: { hidden: shownHidden, last: target.scrollTop, anchor: target.scrollTop } };
      run.state = scrolled(run.state, target.scrollTop);
      shownHidden = run.state.hidden;
      setHidden(shownHidden);
    };
    const onFocus = (e: Event) => {
      const t = e.target as HTMLElement | null;
      if (!t) return;
      if (header.current?.contains(t) || t.tagName === 'TEXTAREA' || t.closest?.('[data-composer]')) {
        shownHidden = false;
        if (run) run.state = { hidden: false, last: run.state.last, anchor: run.state.last };
        setHidden(false);
      }
    };
    el.addEventListener('scroll', onScroll, true);
    el.addEventListener('focusin', onFocus);
    header.current?.addEventListener('focusin', onFocus);
    const head = header.current;
    return () => {
      el.removeEventListener('scroll', onScroll, true);
      el.removeEventListener('focusin', onFocus);
      head?.removeEventListener('focusin', onFocus);
    };
  }, [root, header, on]);
  return hidden;
}

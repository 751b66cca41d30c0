// Short notices ("Marked resolved"): each shows until 2.4 s have passed, or until a newer one
// replaces it; `clear` takes it away at once (a failure that follows).
import { useEffect, useMemo, useState } from 'react';

export const TOAST_MS = 2_400;

export class Toaster {
  private text: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();

  get current(): string | null {
    return this.text;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  show(text: string): void {
    this.set(text);
    this.timer = setTimeout(() => this.set(null), TOAST_MS);
  }

  clear(): void {
    this.set(null);
  }

  private set(text: string | null): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.text = text;
    for (const l of [...this.listeners]) l();
  }
}

/** A view's own toast: the text shown now and the toaster that sets it. */
export function useToast(): [string | null, Toaster] {
  const toaster = useMemo(() => new Toaster(), []);
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    const off = toaster.subscribe(() => setText(toaster.current));
    return () => {
      off();
      toaster.clear();
    };
  }, [toaster]);
  return [text, toaster];
}

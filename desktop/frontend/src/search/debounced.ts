// What the content search and the in-session find share: listeners, and one pending wait or request
// at a time, whose answers a newer token makes stale.
export abstract class DebouncedSearch {
  protected timer: ReturnType<typeof setTimeout> | null = null;
  protected abort: AbortController | null = null;
  protected token = 0;
  private listeners = new Set<() => void>();

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected emit() {
    for (const l of [...this.listeners]) l();
  }

  /** Drops the pending wait and request; their answers no longer count. */
  protected cancel() {
    this.token++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.abort?.abort();
    this.abort = null;
  }

  close(): void {
    this.cancel();
    this.listeners.clear();
  }
}

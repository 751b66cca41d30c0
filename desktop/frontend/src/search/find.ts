// Find in the open conversation: the 300 ms wait, this session's transcript hits (limit 50) in
// sequence order starting at the newest, cyclic Enter / Shift+Enter, and a single hit handed over
// by the content search.
import { transcriptSearch, unavailableStatus, type TranscriptPage } from './content';
import { DebouncedSearch } from './debounced';

export const FIND_DELAY_MS = 300;
export const FIND_LIMIT = 50;

export const FIND_TEXT = {
  title: 'Find in this session',
  next: 'Next match (Enter)',
  previous: 'Previous match (⇧Enter)',
  close: 'Close find (Esc)',
  searching: 'Searching…',
  unavailable: 'Transcript search unavailable',
  none: 'No matches',
} as const;

export interface FindDeps {
  transcripts(query: string, limit: number, cursor: string | null, signal: AbortSignal, sessionId?: string): Promise<TranscriptPage>;
}

/** This session's hits: others dropped, one per sequence number, ascending. */
export function findHits(page: TranscriptPage, sessionId: string): number[] {
  const seqs = new Set<number>();
  for (const hit of page.items) {
    if (hit.session_id !== sessionId || typeof hit.seq !== 'number' || !Number.isInteger(hit.seq)) continue;
    seqs.add(hit.seq);
  }
  return [...seqs].sort((a, b) => a - b);
}

export interface FindState { query: string; status: 'idle' | 'searching' | 'done' | 'unavailable'; hits: number[]; current: number }

export function findStatus(s: FindState): string {
  if (s.status === 'searching') return FIND_TEXT.searching;
  if (s.status === 'unavailable') return FIND_TEXT.unavailable;
  if (s.status === 'idle') return '';
  if (!s.hits.length) return FIND_TEXT.none;
  return `${s.current + 1} of ${s.hits.length}`;
}

export class FindMachine extends DebouncedSearch {
  state: FindState = { query: '', status: 'idle', hits: [], current: 0 };

  constructor(private readonly deps: FindDeps, private sessionId: string) {
    super();
  }

  setSession(sessionId: string): void {
    if (sessionId === this.sessionId) return;
    this.sessionId = sessionId;
    this.cancel();
    this.state = { query: '', status: 'idle', hits: [], current: 0 };
    this.emit();
  }

  setQuery(query: string): void {
    this.cancel();
    if (!query.trim()) {
      this.state = { query, status: 'idle', hits: [], current: 0 };
      return this.emit();
    }
    if (!transcriptSearch.available) {
      this.state = { query, status: 'unavailable', hits: [], current: 0 };
      return this.emit();
    }
    this.state = { query, status: 'searching', hits: [], current: 0 };
    const token = this.token;
    this.timer = setTimeout(() => void this.run(token, query.trim()), FIND_DELAY_MS);
    this.emit();
  }

  private async run(token: number, query: string) {
    this.timer = null;
    const abort = new AbortController();
    this.abort = abort;
    const sessionId = this.sessionId;
    try {
      const page = await this.deps.transcripts(query, FIND_LIMIT, null, abort.signal, sessionId);
      if (token !== this.token) return;
      const hits = findHits(page, sessionId);
      this.state = { ...this.state, status: 'done', hits, current: Math.max(0, hits.length - 1) };
    } catch (error) {
      if (token !== this.token) return;
      if (unavailableStatus(error)) transcriptSearch.available = false;
      this.state = { ...this.state, status: transcriptSearch.available ? 'done' : 'unavailable', hits: [], current: 0 };
    }
    this.emit();
  }

  /** The content search hands over one hit: it becomes the only match. */
  handOver(query: string, seq: number): void {
    this.cancel();
    this.state = { query, status: 'done', hits: [seq], current: 0 };
    this.emit();
  }

  step(direction: 1 | -1): number | null {
    const n = this.state.hits.length;
    if (!n) return null;
    const current = (((this.state.current + direction) % n) + n) % n;
    this.state = { ...this.state, current };
    this.emit();
    return this.state.hits[current];
  }

  currentSeq(): number | null {
    return this.state.hits.length ? this.state.hits[this.state.current] : null;
  }
}

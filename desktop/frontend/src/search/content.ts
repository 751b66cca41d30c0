// Search inside sessions: the 500 ms wait, semantic memory and transcript searches side by side,
// the hits kept (roster agents only, one per session), excerpts, transcript paging, and the
// transcript search switched off for the page's life after a 404 or 503.
import { messageOf } from '../api/errors';
import { DebouncedSearch } from './debounced';

export const CONTENT_DELAY_MS = 500;
export const MIN_QUERY = 3;
export const SEMANTIC_LIMIT = 12;
export const TRANSCRIPT_LIMIT = 25;
export const EXCERPT_MAX = 160;

export const CONTENT_TEXT = {
  short: `Type at least ${MIN_QUERY} characters to search every session you can read.`,
  searching: 'Searching indexed history…',
  semanticFailed: 'Indexed history search is unavailable. Try your query again.',
  none: 'No matches',
  loadingMore: 'Loading more…',
  more: 'Scroll for more transcript matches.',
} as const;

export interface JumpTarget { sessionId: string; seq: number | null; messageId: string | null }

export interface ContentRow {
  key: string;
  sessionId: string;
  agentId: string;
  title: string;
  excerpt: string;
  jump: JumpTarget | null;
}

export interface MemoryHit { agent_id?: string | null; title?: string | null; id?: string; session_id?: string | null; text?: string | null; score?: number | null }
export interface TranscriptHit {
  session_id?: string | null; agent_id?: string | null; title?: string | null; seq?: number | null;
  message_id?: string | null; text?: string | null; excerpt?: string | null; snippet?: string | null;
}
export interface TranscriptPage { items: TranscriptHit[]; nextCursor: string | null; hasMore: boolean }

export interface ContentDeps {
  memory(query: string, limit: number, signal: AbortSignal): Promise<MemoryHit[]>;
  transcripts(query: string, limit: number, cursor: string | null, signal: AbortSignal, sessionId?: string): Promise<TranscriptPage>;
  /** Agent ids of the roster that are neither archived nor deleted. */
  liveAgents(): Set<string>;
  /** What the client's session lists know of a session. */
  sessionInfo(sessionId: string): { agentId: string; title: string | null } | null;
}

/** Whether transcript search still answers on this page: a 404 or 503 turns it off until reload. */
export const transcriptSearch = { available: true };

export function unavailableStatus(error: unknown): boolean {
  const status = (error as { statusCode?: unknown })?.statusCode;
  return status === 404 || status === 503;
}

const ROLE_PREFIX = /^(user|assistant|system|tool):\s*/i;

/** The first two non-empty lines without role prefixes, white space collapsed, cut to 160. */
export function excerptOf(text: string | null | undefined): string {
  const lines = (text ?? '').split(/\r?\n/).filter((l) => l.trim()).slice(0, 2).map((l) => l.trim().replace(ROLE_PREFIX, ''));
  const joined = lines.join(' ').replace(/\s+/g, ' ').trim();
  const chars = [...joined];
  return chars.length > EXCERPT_MAX ? `${chars.slice(0, EXCERPT_MAX - 1).join('')}…` : joined;
}

type Known = { agentId: string; title: string } | null;
function resolve(deps: ContentDeps, sessionId: string | null | undefined, agentId: string | null | undefined, title: string | null | undefined): Known {
  if (!sessionId) return null;
  const info = deps.sessionInfo(sessionId);
  const agent = agentId || info?.agentId;
  if (!agent || !deps.liveAgents().has(agent)) return null;
  const t = title && title.trim() ? title : info?.title && info.title.trim() ? info.title : 'New session';
  return { agentId: agent, title: t };
}

/** The best-scoring hit per session, highest score first. */
export function semanticRows(hits: MemoryHit[], deps: ContentDeps): ContentRow[] {
  const best = new Map<string, { hit: MemoryHit; known: NonNullable<Known> }>();
  for (const hit of hits) {
    const known = resolve(deps, hit.session_id, hit.agent_id, hit.title);
    if (!known) continue;
    const held = best.get(hit.session_id!);
    if (!held || (hit.score ?? -Infinity) > (held.hit.score ?? -Infinity)) best.set(hit.session_id!, { hit, known });
  }
  return [...best.values()]
    .sort((a, b) => (b.hit.score ?? -Infinity) - (a.hit.score ?? -Infinity))
    .map(({ hit, known }) => ({
      key: `semantic:${hit.session_id}`, sessionId: hit.session_id!, agentId: known.agentId, title: known.title,
      excerpt: excerptOf(hit.text), jump: null,
    }));
}

/** The first hit per session not already shown, in the order received. */
export function transcriptRows(hits: TranscriptHit[], shown: ContentRow[], deps: ContentDeps): ContentRow[] {
  const seen = new Set(shown.map((r) => r.sessionId));
  const out: ContentRow[] = [];
  for (const hit of hits) {
    const known = resolve(deps, hit.session_id, hit.agent_id, hit.title);
    if (!known || seen.has(hit.session_id!)) continue;
    seen.add(hit.session_id!);
    const seq = typeof hit.seq === 'number' && Number.isInteger(hit.seq) ? hit.seq : null;
    out.push({
      key: `transcript:${hit.session_id}`, sessionId: hit.session_id!, agentId: known.agentId, title: known.title,
      excerpt: excerptOf(hit.excerpt ?? hit.snippet ?? hit.text), jump: { sessionId: hit.session_id!, seq, messageId: hit.message_id ?? null },
    });
  }
  return out;
}

export type Part = 'idle' | 'loading' | 'done' | 'failed' | 'skipped';

export interface ContentState {
  query: string;
  short: boolean;
  semantic: { status: Part; rows: ContentRow[] };
  transcript: { status: Part; rows: ContentRow[]; cursor: string | null; hasMore: boolean; loadingMore: boolean; error: string | null };
}

const initial = (query = ''): ContentState => ({
  query, short: query.trim().length < MIN_QUERY,
  semantic: { status: 'idle', rows: [] },
  transcript: { status: 'idle', rows: [], cursor: null, hasMore: false, loadingMore: false, error: null },
});

/** One search at a time: a newer query cancels the older one, and late answers are dropped. */
export class ContentSearch extends DebouncedSearch {
  state: ContentState = initial();
  private seenCursors = new Set<string>();

  constructor(private readonly deps: ContentDeps) {
    super();
  }

  setQuery(query: string): void {
    if (query === this.state.query) return;
    this.cancel();
    this.state = initial(query);
    if (!this.state.short) {
      const token = this.token;
      this.timer = setTimeout(() => {
        this.timer = null;
        if (token === this.token) void this.run(token);
      }, CONTENT_DELAY_MS);
    }
    this.emit();
  }

  private async run(token: number) {
    const abort = new AbortController();
    this.abort = abort;
    this.seenCursors.clear();
    const query = this.state.query.trim();
    const skip = !transcriptSearch.available;
    this.state = {
      ...this.state,
      semantic: { status: 'loading', rows: [] },
      transcript: { ...this.state.transcript, status: skip ? 'skipped' : 'loading' },
    };
    this.emit();
    const semantic = this.deps.memory(query, SEMANTIC_LIMIT, abort.signal).then(
      (hits) => {
        if (token !== this.token) return;
        this.state = { ...this.state, semantic: { status: 'done', rows: semanticRows(hits, this.deps) } };
        this.emit();
      },
      () => {
        if (token !== this.token) return;
        this.state = { ...this.state, semantic: { status: 'failed', rows: [] } };
        this.emit();
      });
    const transcript = skip ? Promise.resolve() : this.page(token, query, null, abort.signal);
    await Promise.all([semantic, transcript]);
  }

  private async page(token: number, query: string, cursor: string | null, signal: AbortSignal) {
    try {
      const page = await this.deps.transcripts(query, TRANSCRIPT_LIMIT, cursor, signal);
      if (token !== this.token) return;
      const t = this.state.transcript;
      // A cursor seen before ends the paging instead of asking for the same page forever.
      const next = page.nextCursor && !this.seenCursors.has(page.nextCursor) ? page.nextCursor : null;
      if (page.nextCursor) this.seenCursors.add(page.nextCursor);
      this.state = {
        ...this.state,
        transcript: {
          status: 'done', rows: [...t.rows, ...transcriptRows(page.items, t.rows, this.deps)], cursor: next,
          hasMore: page.hasMore && next !== null, loadingMore: false, error: null,
        },
      };
    } catch (error) {
      if (token !== this.token) return;
      if (unavailableStatus(error)) transcriptSearch.available = false;
      const t = this.state.transcript;
      // A failed next page keeps the rows already shown.
      this.state = {
        ...this.state,
        transcript: cursor === null
          ? { status: 'failed', rows: [], cursor: null, hasMore: false, loadingMore: false, error: messageOf(error) }
          : { ...t, loadingMore: false, hasMore: transcriptSearch.available && t.hasMore, error: messageOf(error) },
      };
    }
    this.emit();
  }

  /** The next transcript page (the view calls this within 80 px of the end). */
  loadMore(): void {
    const t = this.state.transcript;
    if (t.status !== 'done' || !t.hasMore || !t.cursor || t.loadingMore || !this.abort) return;
    this.state = { ...this.state, transcript: { ...t, loadingMore: true } };
    this.emit();
    void this.page(this.token, this.state.query.trim(), t.cursor, this.abort.signal);
  }

  /** Semantic rows first, then transcript rows. */
  rows(): ContentRow[] {
    return [...this.state.semantic.rows, ...this.state.transcript.rows];
  }

  /** "No matches" once both searches finished (or were skipped) empty. */
  noMatches(): boolean {
    const s = this.state;
    const settled = (p: Part) => p === 'done' || p === 'failed' || p === 'skipped';
    return !s.short && s.semantic.status === 'done' && settled(s.transcript.status) && this.rows().length === 0;
  }
}

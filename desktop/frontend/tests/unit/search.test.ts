// The searches' rules: overlay items, matching, groups, keyboard selection, highlight and status;
// the content search's wait, limits, filtering, excerpts, paging and the transcript switch-off;
// the find bar's hits; and bringing a hit into the retained transcript.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mapAgent } from '../../src/api/agents';
import { APIError } from '../../src/api/errors';
import {
  ageText, buildItems, groupsFor, highlight, matches, moveSelection, normalise, queryWords, rowsOf, statusText,
} from '../../src/search/workspace';
import {
  CONTENT_DELAY_MS, ContentSearch, excerptOf, semanticRows, transcriptRows, transcriptSearch, type ContentDeps, type TranscriptPage,
} from '../../src/search/content';
import { FindMachine, findStatus, FIND_DELAY_MS } from '../../src/search/find';
import { navigate, navigationText } from '../../src/search/navigate';
import { ConversationController, PAGINATION_STUCK, SEARCH_HIT_UNAVAILABLE, type ConversationDeps } from '../../src/conversation/controller';

const agent = (id: string, name: string, extra: Record<string, unknown> = {}) => mapAgent({ id, name, state: 'RUNNING', runtime: 'codex', ...extra });
const NOW = Date.parse('2026-03-10T12:00:00Z');

describe('workspace overlay matching', () => {
  it.each([
    ['cafe', 'Café crème', true],
    ['CRÈME café', 'Café crème', true],
    ['plan launch', 'Launch plan for Q3', true],
    ['plan lunch', 'Launch plan for Q3', false],
    ['', 'anything', true],
    ['  ', 'anything', true],
    ['nino', 'Niño', true],
  ])('%j in %j → %s', (query, title, hit) => {
    expect(matches(normalise(title), queryWords(query))).toBe(hit);
  });

  it.each([
    ['cafe', 'Le Café crème', ['Le ', 'Café', ' crème']],
    ['crème', 'Le Café crème', ['Le Café ', 'crème', '']],
    ['café le', 'Le Café crème', null],
    ['', 'x', null],
  ])('highlight %j in %j', (query, text, parts) => {
    expect(highlight(text, query)).toEqual(parts);
  });

  it.each([
    [0, 'just now'], [59_000, 'just now'], [90_000, '2m ago'], [3 * 3600_000, '3h ago'], [36 * 3600_000, '2d ago'],
  ])('age of %d ms → %s', (ms, text) => {
    expect(ageText(new Date(NOW - ms).toISOString(), NOW)).toBe(text);
  });

  it.each([
    [0, 3, 1, 1], [2, 3, 1, 0], [0, 3, -1, 2], [1, 3, -1, 0], [0, 0, 1, 0],
  ] as const)('selection %d of %d moved %d → %d', (from, count, step, to) => {
    expect(moveSelection(from, count, step)).toBe(to);
  });

  it.each([
    [1, 'all', '1 result across sessions, agents and rooms'],
    [4, 'all', '4 results across sessions, agents and rooms'],
    [2, 'rooms', '2 results in rooms'],
  ] as const)('status for %d in %s', (n, category, text) => {
    expect(statusText(n, category)).toBe(text);
  });
});

describe('workspace overlay items and groups', () => {
  const roster = [
    agent('a1', 'Ada', { meta: { role: 'release-manager' } }),
    agent('a2', 'Bob', { runtime: 'opencode' }),
    agent('a3', 'Gone', { state: 'ARCHIVED' }),
  ];
  const sessions = [
    { id: 's1', agent_id: 'a1', title: 'Old', updated_at: '2026-03-01T00:00:00Z' },
    { id: 's2', agent_id: 'a1', title: '', updated_at: '2026-03-10T11:00:00Z', meta: { preview: 'quarterly numbers' } },
    { id: 's3', agent_id: 'a2', title: 'Pinned one', updated_at: '2026-02-01T00:00:00Z' },
    { id: 's4', agent_id: 'a3', title: 'Of an archived agent', updated_at: '2026-03-10T00:00:00Z' },
    { id: 's5', agent_id: 'zz', title: 'Of an unknown agent' },
  ];
  const rooms = [{ id: 'r1', title: 'War room' }, { id: 'r2', title: '', archived_at: '2026-01-01' }, { id: 'r3', title: 'x', deleted_at: '2026-01-01' }];
  const items = buildItems({ roster, sessions, rooms, pins: { 'a2:s3': true }, now: NOW });

  it('sessions: pinned first, then newest; archived agents and deleted rooms left out; titles and meta lines', () => {
    expect(items.map((i) => `${i.kind}:${i.title}:${i.meta}`)).toEqual([
      'sessions:Pinned one:Bob · ' + new Date('2026-02-01T00:00:00Z').toLocaleDateString(),
      'sessions:New session:Ada · 1h ago · quarterly numbers',
      'sessions:Old:Ada · ' + new Date('2026-03-01T00:00:00Z').toLocaleDateString(),
      'agents:Ada:Release Manager',
      'agents:Bob:OpenCode',
      'rooms:War room:',
      'rooms:Untitled room:Archived',
    ]);
  });

  it.each([
    ['quarterly', ['s2']],
    ['release', ['a1']],
    ['release-manager', ['a1']],
    ['codex', ['a1']],
    ['opencode', ['a2']],
    ['ada', ['s2', 's1', 'a1']],
  ])('%j finds %j', (query, ids) => {
    expect(items.filter((i) => matches(i.text, queryWords(query))).map((i) => i.id)).toEqual(ids);
  });

  it('"All" shows 3 per group and a "View all" row; a category shows 50 and "Show more"', () => {
    const many = buildItems({ roster: [agent('a1', 'Ada')], now: NOW, pins: {}, rooms: [],
      sessions: Array.from({ length: 120 }, (_, i) => ({ id: `s${i}`, agent_id: 'a1', title: `Session ${i}`, updated_at: new Date(NOW - i * 1000).toISOString() })) });
    const all = groupsFor(many, 'session', 'all');
    expect(all.map((g) => [g.kind, g.count, g.rows.length, g.more?.label])).toEqual([['sessions', 120, 3, 'View all 120 sessions']]);
    const rows = rowsOf(all);
    expect(rows.at(-1)).toMatchObject({ type: 'more', action: 'view-all', kind: 'sessions' });
    const one = groupsFor(many, 'session', 'sessions');
    expect([one[0].rows.length, one[0].more?.label]).toEqual([50, 'Show more sessions']);
    const more = groupsFor(many, 'session', 'sessions', 150);
    expect([more[0].rows.length, more[0].more]).toEqual([120, null]);
    expect(groupsFor(many, 'nothing-like-this', 'all')).toEqual([]);
  });
});

describe('content search rules', () => {
  const deps = (over: Partial<ContentDeps> = {}): ContentDeps => ({
    memory: async () => [],
    transcripts: async () => ({ items: [], nextCursor: null, hasMore: false }),
    liveAgents: () => new Set(['a1', 'a2']),
    sessionInfo: (id) => (id === 'known' ? { agentId: 'a2', title: 'Known title' } : null),
    ...over,
  });

  it.each([
    ['user: hello\n\nassistant:   there  you\nthird', 'hello there you'],
    ['\n  TOOL:ran it\n', 'ran it'],
    ['System:x\nsystemic: y', 'x systemic: y'],
    ['a'.repeat(200), `${'a'.repeat(159)}…`],
    ['a'.repeat(160), 'a'.repeat(160)],
    [null, ''],
  ])('excerpt of %j', (text, excerpt) => {
    expect(excerptOf(text as string | null)).toBe(excerpt);
  });

  it('semantic hits: the best per session, by score; only roster agents; titles from the session lists', () => {
    const rows = semanticRows([
      { session_id: 's1', agent_id: 'a1', score: 0.2, text: 'low', title: 'T1' },
      { session_id: 's1', agent_id: 'a1', score: 0.9, text: 'high', title: 'T1' },
      { session_id: 's2', agent_id: 'a9', score: 1, text: 'other account agent' },
      { session_id: 'known', score: 0.5, text: 'found through the lists' },
      { session_id: 'lost', score: 0.99, text: 'no agent anywhere' },
    ], deps());
    expect(rows.map((r) => [r.sessionId, r.agentId, r.title, r.excerpt])).toEqual([
      ['s1', 'a1', 'T1', 'high'], ['known', 'a2', 'Known title', 'found through the lists'],
    ]);
  });

  it('transcript hits: the first per session, in order, none already shown, with the jump target', () => {
    const first = transcriptRows([
      { session_id: 's1', agent_id: 'a1', seq: 7, message_id: 'm7', text: 'one' },
      { session_id: 's1', agent_id: 'a1', seq: 9, text: 'two' },
      { session_id: 's2', agent_id: 'a2', text: 'no seq' },
    ], [], deps());
    expect(first.map((r) => [r.sessionId, r.excerpt, r.jump])).toEqual([
      ['s1', 'one', { sessionId: 's1', seq: 7, messageId: 'm7' }], ['s2', 'no seq', { sessionId: 's2', seq: null, messageId: null }],
    ]);
    expect(transcriptRows([{ session_id: 's1', agent_id: 'a1', seq: 1 }, { session_id: 's3', agent_id: 'a1', seq: 2 }], first, deps()).map((r) => r.sessionId)).toEqual(['s3']);
  });
});

describe('content search machine', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    transcriptSearch.available = true;
  });
  afterEach(() => {
    vi.useRealTimers();
    transcriptSearch.available = true;
  });

  function harness(transcripts: (q: string, limit: number, cursor: string | null) => Promise<TranscriptPage>) {
    const log: string[] = [];
    const m = new ContentSearch({
      memory: async (q, limit) => { log.push(`memory ${q} ${limit}`); return [{ session_id: `m-${q}`, agent_id: 'a1', score: 1, text: q }]; },
      transcripts: (q, limit, cursor) => { log.push(`transcripts ${q} ${limit} ${cursor}`); return transcripts(q, limit, cursor); },
      liveAgents: () => new Set(['a1']),
      sessionInfo: () => null,
    });
    return { m, log };
  }
  const page = (ids: string[], next: string | null): TranscriptPage => ({ items: ids.map((id) => ({ session_id: id, agent_id: 'a1', seq: 1 })), nextCursor: next, hasMore: next !== null });

  it('two characters send nothing; three wait 500 ms, then memory (12) and transcripts (25) run; a newer query replaces the older', async () => {
    const { m, log } = harness(async () => page(['t1'], null));
    m.setQuery('ab');
    await vi.advanceTimersByTimeAsync(2000);
    expect(m.state.short).toBe(true);
    expect(log).toEqual([]);
    m.setQuery('abc');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS - 1);
    m.setQuery('abcd');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS - 1);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual(['memory abcd 12', 'transcripts abcd 25 null']);
    expect(m.rows().map((r) => r.sessionId)).toEqual(['m-abcd', 't1']);
    m.setQuery(' a ');
    expect(m.state.short).toBe(true);
    expect(m.rows()).toEqual([]);
  });

  it('an answer for an older query is dropped', async () => {
    let release!: (p: TranscriptPage) => void;
    const { m } = harness((q) => (q === 'first' ? new Promise((r) => { release = r; }) : Promise.resolve(page(['second'], null))));
    m.setQuery('first');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    m.setQuery('second');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    release(page(['stale'], null));
    await vi.advanceTimersByTimeAsync(0);
    expect(m.state.transcript.rows.map((r) => r.sessionId)).toEqual(['second']);
  });

  it.each([404, 503])('a transcript search answered %d is skipped for later queries while semantic search goes on', async (status) => {
    const { m, log } = harness(async () => { throw new APIError({ statusCode: status, detail: 'x' }); });
    m.setQuery('one');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    expect(m.state.transcript.status).toBe('failed');
    m.setQuery('two');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    expect(log).toEqual(['memory one 12', 'transcripts one 25 null', 'memory two 12']);
    expect(m.state.transcript.status).toBe('skipped');
    expect(m.rows().map((r) => r.sessionId)).toEqual(['m-two']);
  });

  it('a 500 does not switch transcript search off', async () => {
    const { m, log } = harness(async () => { throw new APIError({ statusCode: 500, detail: 'x' }); });
    m.setQuery('one');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    m.setQuery('two');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    expect(log.filter((l) => l.startsWith('transcripts'))).toHaveLength(2);
  });

  it('next pages append; a failed page keeps the rows; a cursor seen before ends the paging', async () => {
    const pages: Array<TranscriptPage | Error> = [page(['t1'], 'c1'), new Error('down'), page(['t1', 't2'], 'c2'), page(['t3'], 'c1')];
    const { m, log } = harness(async () => {
      const next = pages.shift()!;
      if (next instanceof Error) throw next;
      return next;
    });
    m.setQuery('query');
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    expect(m.state.transcript.hasMore).toBe(true);
    m.loadMore();
    await vi.advanceTimersByTimeAsync(0);
    expect(m.state.transcript.rows.map((r) => r.sessionId)).toEqual(['t1']);
    m.loadMore();
    await vi.advanceTimersByTimeAsync(0);
    m.loadMore();
    await vi.advanceTimersByTimeAsync(0);
    expect(m.state.transcript.rows.map((r) => r.sessionId)).toEqual(['t1', 't2', 't3']);
    expect(m.state.transcript.hasMore).toBe(false);
    m.loadMore();
    expect(log.filter((l) => l.startsWith('transcripts'))).toEqual(['transcripts query 25 null', 'transcripts query 25 c1', 'transcripts query 25 c1', 'transcripts query 25 c2']);
  });

  it('"No matches" only once both searches finished empty', async () => {
    const m = new ContentSearch({ memory: async () => [], transcripts: async () => page([], null), liveAgents: () => new Set(), sessionInfo: () => null });
    m.setQuery('nothing');
    expect(m.noMatches()).toBe(false);
    await vi.advanceTimersByTimeAsync(CONTENT_DELAY_MS);
    expect(m.noMatches()).toBe(true);
  });
});

describe('find in this session', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    transcriptSearch.available = true;
  });
  afterEach(() => vi.useRealTimers());

  it('hits 4, 9 and 9 (and another session\'s) start at the second of two; Enter and Shift+Enter cycle', async () => {
    const asked: unknown[] = [];
    const f = new FindMachine({
      transcripts: async (q, limit, cursor, _signal, sessionId) => {
        asked.push([q, limit, cursor, sessionId]);
        return { items: [{ session_id: 's1', seq: 9 }, { session_id: 's1', seq: 4 }, { session_id: 's1', seq: 9 }, { session_id: 'other', seq: 1 }], nextCursor: null, hasMore: false };
      },
    }, 's1');
    f.setQuery('word');
    expect(findStatus(f.state)).toBe('Searching…');
    await vi.advanceTimersByTimeAsync(FIND_DELAY_MS);
    expect(asked).toEqual([['word', 50, null, 's1']]);
    expect([findStatus(f.state), f.currentSeq()]).toEqual(['2 of 2', 9]);
    expect(f.step(1)).toBe(4);
    expect(f.step(-1)).toBe(9);
    expect(f.step(-1)).toBe(4);
    f.handOver('word', 77);
    expect([findStatus(f.state), f.currentSeq()]).toEqual(['1 of 1', 77]);
  });

  it('a 503 makes it unavailable for the page', async () => {
    const f = new FindMachine({ transcripts: async () => { throw new APIError({ statusCode: 503, detail: 'x' }); } }, 's1');
    f.setQuery('word');
    await vi.advanceTimersByTimeAsync(FIND_DELAY_MS);
    expect(findStatus(f.state)).toBe('Transcript search unavailable');
    f.setQuery('again');
    expect(findStatus(f.state)).toBe('Transcript search unavailable');
    transcriptSearch.available = true;
  });
});

describe('bringing a hit into view', () => {
  type Row = { session_id: string; seq: number; role: string; acp: unknown };
  const row = (seq: number): Row => ({ session_id: 's1', seq, role: 'user', acp: { params: { prompt: [{ type: 'text', text: `q${seq}` }] } } });
  function controller(pages: Record<string, { items: Row[]; nextCursor: string | null; hasMore: boolean }>) {
    const asked: string[] = [];
    const storage = new Map([['acp-session:a1', 's1']]);
    const deps = {
      messages: async (_s: string, q: { cursor?: string | null }) => {
        asked.push(q.cursor ?? 'head');
        const p = pages[q.cursor ?? 'head'];
        if (!p) throw new Error('page gone');
        return p;
      },
      session: async () => ({}),
      storage: { get: (k: string) => storage.get(k) ?? null, set: () => {}, remove: () => {} },
    } as unknown as ConversationDeps;
    const c = new ConversationController(agent('a1', 'A'), deps);
    return { c, asked };
  }

  it.each([
    ['a row already retained', 95, { head: { items: [row(90), row(95)], nextCursor: 'c1', hasMore: true } }, { status: 'found', messageId: 'seq-95' }, ['head']],
    ['two older pages', 12, {
      head: { items: [row(90)], nextCursor: 'c1', hasMore: true },
      c1: { items: [row(40)], nextCursor: 'c2', hasMore: true },
      c2: { items: [row(12)], nextCursor: 'c3', hasMore: true },
    }, { status: 'found', messageId: 'seq-12' }, ['head', 'c1', 'c2']],
    ['a transcript that starts after the hit', 5, {
      head: { items: [row(90)], nextCursor: 'c1', hasMore: true }, c1: { items: [row(40)], nextCursor: null, hasMore: false },
    }, { status: 'failed', error: SEARCH_HIT_UNAVAILABLE }, ['head', 'c1']],
    ['a page that hands back its own cursor', 5, {
      head: { items: [row(90)], nextCursor: 'c1', hasMore: true }, c1: { items: [row(40)], nextCursor: 'c1', hasMore: true },
    }, { status: 'failed', error: PAGINATION_STUCK }, ['head', 'c1']],
    ['cursors that come round again', 5, {
      head: { items: [row(90)], nextCursor: 'c1', hasMore: true },
      c1: { items: [row(60)], nextCursor: 'c2', hasMore: true },
      c2: { items: [row(50)], nextCursor: 'c1', hasMore: true },
    }, { status: 'failed', error: PAGINATION_STUCK }, ['head', 'c1', 'c2']],
    ['a page that fails', 5, { head: { items: [row(90)], nextCursor: 'c1', hasMore: true } }, { status: 'failed', error: 'page gone' }, ['head', 'c1']],
  ])('%s', async (_name, seq, pages, outcome, asked) => {
    const t = controller(pages);
    expect(await navigate(t.c, seq)).toEqual(outcome);
    expect(t.asked).toEqual(asked);
    t.c.close();
  });

  it('a change of session ends without a result; a hit without a sequence number has no location', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => { release = r; });
    const t = controller({ head: { items: [row(90)], nextCursor: 'c1', hasMore: true }, c1: { items: [row(40)], nextCursor: 'c2', hasMore: true } });
    const deps = (t.c as unknown as { deps: ConversationDeps }).deps;
    const read = deps.messages;
    deps.messages = async (s, q) => { if (q.cursor === 'c1') await gate; return read(s, q); };
    const pending = navigate(t.c, 1);
    await new Promise((r) => setTimeout(r, 0));
    (t.c as unknown as { sessionId: string }).sessionId = 'other';
    release();
    const outcome = await pending;
    expect(outcome).toEqual({ status: 'changed' });
    expect(navigationText(outcome)).toBe('History changed during navigation. Try the search result again.');
    expect(await navigate(t.c, null)).toEqual({ status: 'no-location' });
    expect(navigationText({ status: 'failed', error: PAGINATION_STUCK })).toBe('History navigation failed: History pagination did not advance.');
    t.c.close();
  });
});

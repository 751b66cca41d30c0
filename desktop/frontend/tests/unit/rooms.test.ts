// Rooms: the history store (catch-up, live anchor, cursors, older pages, held reactions, typing)
// against a scripted page source, and the view's rules as tables.
import { describe, expect, it } from 'vitest';
import { RoomHistoryStore, roomItem, type HistoryRow, type RoomPage } from '../../src/rooms/history';
import {
  checkRoomFile, composerPlaceholder, copyMarkdown, dayLabel, mentionQuery, mentions, readLimit, settingsSummary, splitRooms, timeline, personLabel,
  briefBody, briefForm, isRoomOwner, memberGrant, reactionsView, roomAgentIds, tabAfterKey, validEmail,
} from '../../src/rooms/rules';
import { listGrants } from '../../src/rooms/api';
import { BackendClient } from '../../src/api/client';

const msg = (seq: number, extra: Record<string, unknown> = {}): HistoryRow => ({
  seq, role: 'user', acp: { type: 'room_message', messageId: `m${seq}`, body: `body ${seq}`, sender: { id: 'u1', name: 'Ann', kind: 'user' }, createdAt: '2026-01-01T10:00:00Z', ...extra },
});

/** Pages over rows 1..n, newest first, `size` per page; cursors are the seq to read below. */
function source(n: number, over: (cursor: string | null) => Partial<RoomPage> | null = () => null) {
  const calls: Array<string | null> = [];
  return {
    calls,
    page: async (cursor: string | null, limit: number): Promise<RoomPage> => {
      calls.push(cursor);
      const forced = over(cursor);
      const top = cursor === null ? n : Number(cursor);
      const items = [];
      for (let s = top; s > Math.max(0, top - limit); s--) items.push(msg(s));
      const next = top - limit;
      return { items, hasMore: next > 0, nextCursor: next > 0 ? String(next) : null, ...forced };
    },
  };
}

const store = (src: ReturnType<typeof source>, extra: Partial<ConstructorParameters<typeof RoomHistoryStore>[0]> = {}) =>
  new RoomHistoryStore({ page: src.page, now: () => 0, ownerId: 'owner', ...extra });

describe('room history store', () => {
  it('catches up the head in pages of 40 and keeps the older cursor', async () => {
    const src = source(100, (c) => (c === null ? null : { hasMore: false }));
    const s = store(src);
    await s.start();
    expect(src.calls).toEqual([null, '60']);
    expect(s.snapshot().history.map((r) => r.seq)).toEqual(Array.from({ length: 80 }, (_, i) => 21 + i));
  });

  it('a head that says there is more stops at the first page touching a confirmed seq', async () => {
    const src = source(30);
    const s = store(src);
    await s.start();
    const again = source(35);
    (s as unknown as { deps: { page: unknown } }).deps.page = again.page;
    await s.refresh();
    expect(again.calls).toEqual([null]);
    expect(s.snapshot().history.length).toBe(35);
  });

  it('a live message before the first catch-up shows at once and bounds the catch-up', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const src = source(200);
    const s = store({ calls: src.calls, page: async (c, l, sig) => { await gate; return src.page(c, l, sig); } } as never);
    const done = s.start();
    s.live(msg(180));
    expect(s.snapshot().history.map((r) => r.seq)).toEqual([180]);
    release();
    await done;
    expect(src.calls).toEqual([null]);
  });

  it.each([
    ['History cursor is missing', (c: string | null) => (c === null ? { nextCursor: null, hasMore: true } : null)],
    ['History cursor did not advance', (c: string | null) => (c === null || c === '160' ? { nextCursor: '160', hasMore: true } : null)],
  ])('%s', async (text, over) => {
    const s = store(source(200, over));
    await s.start();
    expect(s.snapshot().error).toBe(`History recovery incomplete: ${text}`);
  });

  it('older pages before the cursor; a failure is kept and the next call retries', async () => {
    let fail = true;
    const src = source(100);
    const s = store({ calls: src.calls, page: async (c, l, sig) => {
      if (c === '60' && fail) throw new Error('boom');
      return src.page(c, l, sig);
    } } as never);
    const done = s.start();
    s.live(msg(90));
    await done;
    expect(s.snapshot().nextCursor).toBe('60');
    await s.loadOlder();
    expect(s.snapshot().error).toBe('History recovery incomplete: boom');
    fail = false;
    await s.loadOlder();
    expect([s.snapshot().error, s.snapshot().nextCursor, s.snapshot().history[0].seq]).toEqual([null, '20', 21]);
  });

  it('a reaction for a message not loaded yet is applied when it arrives; the newer state wins', () => {
    const s = store(source(0));
    s.reaction({ message_id: 'm7', meta: { reactions: ['old'] }, at: 1 });
    s.reaction({ message_id: 'm7', meta: { reactions: ['new'] }, at: 2 });
    s.reaction({ message_id: 'm7', meta: { reactions: ['older'] }, at: 0 });
    s.live(msg(7));
    expect(s.snapshot().history[0].meta).toEqual({ reactions: ['new'] });
  });

  it('typing: two signals 500 ms apart send one "typing", "stopped" goes at once', () => {
    let now = 0;
    const sent: boolean[] = [];
    const s = store(source(0), { now: () => now, typing: (a) => sent.push(a) });
    s.typing(true);
    now = 500;
    s.typing(true);
    now = 2600;
    s.typing(true);
    s.typing(false);
    s.typing(false);
    expect(sent).toEqual([true, true, false]);
  });

  it('activity lasts until each actor expires', () => {
    let now = 0;
    const s = store(source(0), { now: () => now });
    s.activity([{ kind: 'agent', id: 'a1', expiresInMs: 1000 }, { kind: 'user', id: 'u1', expiresInMs: 5000 }]);
    now = 2000;
    expect(s.snapshot().actors.map((a) => a.id)).toEqual(['u1']);
  });

  it.each([
    [{ sender: { id: 'owner', name: 'Olga', kind: 'user' } }, 'Olga', 'owner'],
    [{ sender: { id: 'x', name: '', kind: 'agent' } }, 'Agent', 'agent'],
    [{ sender: { id: 'x', name: '', kind: 'user' } }, 'User', 'user'],
  ])('sender %#', (extra, name, cls) => {
    const item = roomItem(msg(1, extra), 'owner')!;
    expect([item.senderName, item.senderClass]).toEqual([name, cls]);
  });
});

describe('room rules', () => {
  const agents = [{ agent_id: 'a1', name: 'Scout' }, { agent_id: 'a2', name: 'Ada Lovelace' }];
  it.each([
    ['@scout please look', ['a1']],
    ['hi @SCOUT.', ['a1']],
    ['@Scouting around', []],
    ['ask @ada lovelace, then', ['a2']],
    ['mail@scout', ['a1']],
    ['nobody', []],
  ])('mentions in %s', (text, ids) => expect(mentions(text, agents)).toEqual(ids));

  it.each([
    ['hello @sc', 9, 'sc'], ['@', 1, ''], ['mail@sc', 7, null], ['@a b', 4, null],
  ])('mention query %s', (text, caret, q) => expect(mentionQuery(text, caret)).toBe(q));

  it('attachments, placeholder, list order and settings', () => {
    expect(checkRoomFile('big.bin', 52_428_801)).toBe('big.bin is over 50 MiB, too large to attach.');
    expect(checkRoomFile('ok.bin', 52_428_800)).toBeNull();
    expect(composerPlaceholder('Launch', false)).toBe('Message Launch or @mention');
    expect(composerPlaceholder('', false)).toBe('Message this room or @mention');
    expect(composerPlaceholder('Launch', true)).toBe('This room is archived.');
    const split = splitRooms([
      { id: 'a', title: '', status: 'live', updated_at: '2026-01-01T00:00:00Z' },
      { id: 'b', title: '', status: 'live', updated_at: '2026-02-01T00:00:00Z' },
      { id: 'c', title: '', status: 'archived' },
    ]);
    expect([split.live.map((r) => r.id), split.archived.map((r) => r.id)]).toEqual([['b', 'a'], ['c']]);
    expect([settingsSummary(25, null), settingsSummary(1, 5000), settingsSummary(0, null), settingsSummary(3, null)]).toEqual([
      '25 agent turns per message (default) · unlimited tokens', '1 agent turn per message · 5000 token budget',
      'automatic turns off · unlimited tokens', '3 agent turns per message · unlimited tokens',
    ]);
    expect(readLimit('Token budget', '-1')).toEqual({ error: 'Token budget must be a whole number of zero or more.' });
    expect(readLimit('Agent turn limit', '2.5')).toEqual({ error: 'Agent turn limit must be a whole number of zero or more.' });
    expect(readLimit('Token budget', 'unlimited')).toEqual({ value: null });
    expect(readLimit('Agent turn limit', '0')).toEqual({ value: 0 });
    expect([personLabel('Bo', false, true), personLabel('Bo', true, false), personLabel('', false, false)]).toEqual(['You', 'Owner', 'Someone']);
  });

  it('days, timeline and copied Markdown', () => {
    const now = new Date(2026, 5, 15, 12);
    expect(dayLabel(new Date(2026, 5, 15, 1).toISOString(), now)).toBe('Today');
    expect(dayLabel(new Date(2026, 5, 14, 23).toISOString(), now)).toBe('Yesterday');
    expect(dayLabel(null, now)).toBe('Earlier');
    expect(dayLabel(new Date(2025, 0, 2).toISOString(), now)).toMatch(/2025/);
    expect(timeline([{ at: null, id: 1 }, { at: '2026-01-02T00:00:00Z', id: 2 }, { at: '2026-01-01T00:00:00Z', id: 3 }]).map((e) => e.id)).toEqual([3, 2, 1]);
    const items = [roomItem(msg(1), null)!, roomItem(msg(2, { sender: { name: 'Scout', kind: 'agent' }, body: 'done' }), null)!];
    expect(copyMarkdown(items, () => '10:00')).toBe('**Ann** (10:00):\n\nbody 1\n\n**Scout** (10:00):\n\ndone');
  });
});

describe('room inspector rules', () => {
  it.each([
    [0, 'ArrowRight', 1], [4, 'ArrowRight', 0], [0, 'ArrowLeft', 4], [2, 'Home', 0], [1, 'End', 4], [2, 'a', null],
  ])('tab %i after %s', (i, key, next) => expect(tabAfterKey(i, key, 5)).toBe(next));

  const grants = [
    { id: 'g1', subject_id: 'u1', role: 'owner' }, { id: 'g2', subject_id: 'u2', role: 'member' }, { id: 'g3', subject_id: 'u3', role: 'viewer' },
  ];
  it.each([
    ['u1', true], ['u2', false], [null, false], ['u9', false],
  ])('owner %s', (me, owner) => expect(isRoomOwner(grants, me)).toBe(owner));

  it.each([
    ['u2', 'g2'], ['u3', 'g3'], ['u1', null], ['u9', null],
  ])('member grant of %s', (user, id) => expect(memberGrant(grants, user)?.id ?? null).toBe(id));

  it.each([
    ['actor lists', { reactions: { '👍': ['u1', 'u2'], '🎉': [] } }, [['👍', 2, true]], []],
    ['a count alone', { reactions: { '👍': 3 } }, [['👍', 3, false]], ['Actor list incomplete']],
    ['marked incomplete', { reactions: { '👀': ['u2'] }, reactions_incomplete: true, actors_incomplete: true }, [['👀', 1, false]], ['Actor list incomplete', 'Reactions may be incomplete']],
    ['no metadata', null, [], []],
    ['reactions not an object', { reactions: ['👍'] }, [], []],
  ])('reactions: %s', (_name, meta, list, notes) => {
    const v = reactionsView(meta as Record<string, unknown> | null, 'u1');
    expect([v.list.map((r) => [r.emoji, r.count, r.mine]), v.notes]).toEqual([list, notes]);
  });

  it.each([
    ['room', { title: ' Launch ', purpose: 'Ship', style: '', rules: 'one\n\n two ', tokens: 'unlimited', turns: '' }, 'room',
      { body: { title: 'Launch', purpose: 'Ship', style: '', rules: ['one', 'two'], token_limit: null, agent_turn_limit: null } }],
    ['session overrides', { title: 'x', purpose: 'p', style: '', rules: 'r', tokens: '5000', turns: '0' }, 'session',
      { body: { token_limit: 5000, agent_turn_limit: 0 } }],
    ['bad budget', { title: '', purpose: '', style: '', rules: '', tokens: '-5', turns: '' }, 'room',
      { error: 'Token budget must be a whole number of zero or more.' }],
    ['bad turns', { title: '', purpose: '', style: '', rules: '', tokens: '', turns: '1.5' }, 'session',
      { error: 'Agent turn limit must be a whole number of zero or more.' }],
  ] as const)('edit body: %s', (_name, form, scope, out) => expect(briefBody(form, scope)).toEqual(out));

  it('edit form, agent ids and e-mail', () => {
    expect(briefForm({ title: 'T', rules: ['a', 'b'], token_limit: 10, agent_turn_limit: null }))
      .toEqual({ title: 'T', purpose: '', style: '', rules: 'a\nb', tokens: '10', turns: '' });
    expect(roomAgentIds(['a1', { agent_id: 'a2' }, { id: 'a3' }, {}])).toEqual(['a1', 'a2', 'a3']);
    expect([validEmail('ann@example.com'), validEmail(' ann@example.com '), validEmail('ann@'), validEmail('a b@x.io')]).toEqual([true, true, false, false]);
  });

  it('grants are read in pages of 50, each continued after the last id', async () => {
    const seen: string[] = [];
    const all = Array.from({ length: 120 }, (_, i) => ({ id: `g${String(i).padStart(3, '0')}` }));
    const fetchImpl = (async (url: string) => {
      const q = new URL(url).searchParams;
      seen.push(`${q.get('limit')}:${q.get('after') ?? ''}`);
      const after = q.get('after');
      const from = after ? all.findIndex((g) => g.id === after) + 1 : 0;
      return new Response(JSON.stringify({ items: all.slice(from, from + 50) }), { status: 200, headers: { 'content-type': 'application/json' } });
    }) as unknown as typeof fetch;
    const client = new BackendClient({ token: 't', api_base: 'http://127.0.0.1:9/api' } as never, fetchImpl);
    const got = await listGrants(client, 'rooms', 'r1');
    expect(got.length).toBe(120);
    expect(seen).toEqual(['50:', '50:g049', '50:g099']);
  });
});

describe('room observation', () => {
  /** A socket the test drives: it answers `ready`, then the subscription, and records what is sent. */
  class Sock {
    static all: Sock[] = [];
    readyState = 1;
    sent: Record<string, unknown>[] = [];
    onmessage: ((m: { data: string }) => void) | null = null;
    onclose: (() => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    constructor(readonly url: string) {
      Sock.all.push(this);
      queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ type: 'ready' }) }));
    }
    send(text: string) {
      const f = JSON.parse(text);
      this.sent.push(f);
      if (f.type === 'sessionSubscribe') queueMicrotask(() => this.onmessage?.({ data: JSON.stringify({ type: 'sessionSubscribed', requestId: f.requestId, sessionId: f.sessionId }) }));
    }
    close() {
      this.readyState = 3;
      queueMicrotask(() => this.onclose?.());
    }
    push(frame: unknown) {
      this.onmessage?.({ data: JSON.stringify(frame) });
    }
  }
  const until = async (check: () => boolean) => {
    for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
    expect(check()).toBe(true);
  };

  it('subscribes with room activity, catches up on every subscription, relays messages and typing, and reconnects', async () => {
    const { observeRoom } = await import('../../src/rooms/live');
    Sock.all = [];
    const src = source(3);
    const s = store(src);
    const client = new BackendClient({ token: 'tok', api_base: 'http://127.0.0.1:9/api' } as never, (async () => new Response('{}')) as never);
    const stop = observeRoom(client, 'rs1', s, Sock as never);
    await until(() => src.calls.length === 1);
    const first = Sock.all[0];
    expect(new URL(first.url).searchParams.get('mode')).toBe('observe');
    expect(first.sent[0]).toMatchObject({ type: 'sessionSubscribe', sessionId: 'rs1', roomActivity: true });
    first.push({ message: { session_id: 'rs1', seq: 9, role: 'user', acp: msg(9).acp } });
    expect(s.snapshot().history.map((r) => r.seq)).toContain(9);
    s.typing(true);
    expect(first.sent.at(-1)).toMatchObject({ type: 'roomTyping', sessionId: 'rs1', active: true });
    first.close();
    await until(() => Sock.all.length === 2 && src.calls.length === 2);
    stop();
    expect(Sock.all[1].sent.at(-1)).toMatchObject({ type: 'sessionUnsubscribe', sessionId: 'rs1' });
  });
});

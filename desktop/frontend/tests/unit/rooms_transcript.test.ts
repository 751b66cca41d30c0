// Rooms: the stored categories (reading, moving, deleting, grouping) and the transcript's
// participant events, day headings, creation time and copied Markdown, as tables.
import { describe, expect, it } from 'vitest';
import {
  addCategory, categoriesKey, categoryName, deleteCategory, groupRooms, moveRoom, readCategories, renameCategory, toggleCategory, type Categories,
} from '../../src/rooms/categories';
import { addedText, copiedTime, copyMarkdown, createdAtText, participantEvents, transcriptEntries } from '../../src/rooms/rules';
import { roomItem } from '../../src/rooms/history';

const two: Categories = {
  categories: [{ id: 'c1', name: 'Work', collapsed: false }, { id: 'c2', name: 'Home', collapsed: true }],
  placement: { r1: 'c1', r2: 'c2' },
};

describe('room categories', () => {
  it.each([
    ['nothing stored', null, { categories: [], placement: {} }],
    ['unreadable text', '{not json', { categories: [], placement: {} }],
    ['a list instead of the object', '[]', { categories: [], placement: {} }],
    ['the stored object', JSON.stringify(two), two],
    ['entries without id or name, and a repeated id, dropped',
      JSON.stringify({ categories: [{ id: 'c1', name: 'Work' }, { id: 'c1', name: 'Again' }, { name: 'no id' }, { id: 'c3' }], placement: {} }),
      { categories: [{ id: 'c1', name: 'Work', collapsed: false }], placement: {} }],
    ['placements into unknown categories dropped',
      JSON.stringify({ categories: [{ id: 'c1', name: 'Work' }], placement: { r1: 'c1', r2: 'gone', r3: 7 } }),
      { categories: [{ id: 'c1', name: 'Work', collapsed: false }], placement: { r1: 'c1' } }],
  ])('reads %s', (_, raw, want) => {
    expect(readCategories(raw)).toEqual(want);
  });

  it('is kept per account', () => {
    expect(categoriesKey('u1')).toBe('desktop-ng-room-categories:u1');
  });

  it.each([
    ['  Work ', { name: 'Work' }],
    ['   ', { error: 'Name the category.' }],
  ])('names a category from %j', (raw, want) => {
    expect(categoryName(raw)).toEqual(want);
  });

  it('changes: add, rename, collapse, move, move back, and a delete that keeps the rooms', () => {
    let s = addCategory({ categories: [], placement: {} }, 'c1', 'Work');
    s = renameCategory(s, 'c1', 'Launch');
    s = toggleCategory(s, 'c1');
    expect(s.categories).toEqual([{ id: 'c1', name: 'Launch', collapsed: true }]);
    s = moveRoom(s, 'r1', 'c1');
    s = moveRoom(s, 'r2', 'c1');
    s = moveRoom(s, 'r3', 'unknown');
    expect(s.placement).toEqual({ r1: 'c1', r2: 'c1' });
    s = moveRoom(s, 'r2', null);
    expect(s.placement).toEqual({ r1: 'c1' });
    const rooms = [{ id: 'r1' }, { id: 'r2' }, { id: 'r3' }];
    const after = deleteCategory(s, 'c1');
    expect(after).toEqual({ categories: [], placement: {} });
    expect(groupRooms(rooms, after)).toEqual([{ category: null, rooms }]);
  });

  it('groups rooms in category order, empty categories kept, the rest under no category in the given order', () => {
    const rooms = [{ id: 'r3' }, { id: 'r2' }, { id: 'r1' }, { id: 'r4' }];
    const s = { ...two, categories: [...two.categories, { id: 'c3', name: 'Empty', collapsed: false }], placement: { ...two.placement, r4: 'missing' } };
    expect(groupRooms(rooms, s).map((g) => [g.category?.id ?? null, g.rooms.map((r) => r.id)])).toEqual([
      ['c1', ['r1']], ['c2', ['r2']], ['c3', []], [null, ['r3', 'r4']],
    ]);
  });
});

const item = (seq: number, at: string | null, name = 'Ann', body = `body ${seq}`) => roomItem({
  seq, role: 'user', acp: { type: 'room_message', messageId: `m${seq}`, body, sender: { id: 'u1', name, kind: 'user' }, createdAt: at },
}, null)!;

describe('room transcript', () => {
  it.each([
    ['a list of events', [{ type: 'participant_added', participant: { kind: 'agent', id: 'a1', name: 'Scout' }, created_at: '2026-01-01T10:00:00Z', id: 'e1' }],
      [{ key: 'e1', kind: 'agent', id: 'a1', name: 'Scout', at: '2026-01-01T10:00:00Z' }]],
    ['`items` of a page, the room-scoped type, ids by field', { items: [{ type: 'room.participant_added', agent_id: 'a2', name: 'Bo', createdAt: '2026-01-01T11:00:00Z' }] },
      [{ key: '0:a2', kind: 'agent', id: 'a2', name: 'Bo', at: '2026-01-01T11:00:00Z' }]],
    ['`events`, a user, no time', { events: [{ type: 'participant.added', participant: { user_id: 'u2' } }] },
      [{ key: '0:u2', kind: 'user', id: 'u2', name: '', at: null }]],
    ['other events and entries without an id left out', [{ type: 'room_message', id: 'x' }, { type: 'participant_added', participant: {} }, null], []],
    ['a body that is no list', { detail: 'nope' }, []],
  ])('reads participant events from %s', (_, raw, want) => {
    expect(participantEvents(raw)).toEqual(want);
  });

  it.each([
    [{ kind: 'agent' as const, name: 'Scout' }, 'Scout was added to the room'],
    [{ kind: 'agent' as const, name: ' ' }, 'An agent was added to the room'],
    [{ kind: 'user' as const, name: '' }, 'Someone was added to the room'],
  ])('names the added participant %j', (e, want) => {
    expect(addedText({ key: 'k', id: 'x', at: null, ...e })).toBe(want);
  });

  it('orders messages and added participants by time under day headings; untimed entries last in their order', () => {
    const now = new Date('2026-03-10T12:00:00');
    const entries = transcriptEntries(
      [item(1, '2026-03-09T09:00:00'), item(2, '2026-03-10T08:00:00'), item(3, null)],
      participantEvents([
        { type: 'participant_added', id: 'e1', participant: { kind: 'agent', id: 'a1', name: 'Scout' }, created_at: '2026-03-09T10:00:00' },
        { type: 'participant_added', id: 'e0', participant: { kind: 'user', id: 'u2', name: 'Bo' }, created_at: '2026-03-08T10:00:00' },
        { type: 'participant_added', id: 'e2', participant: { kind: 'user', id: 'u3', name: 'Cy' } },
      ]),
      now,
    );
    expect(entries.map((e) => (e.kind === 'day' ? `# ${e.label}` : e.kind === 'message' ? `m${e.item.seq}` : `+${e.event.id}`))).toEqual([
      `# ${new Date('2026-03-08T10:00:00').toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}`, '+u2',
      '# Yesterday', 'm1', '+a1',
      '# Today', 'm2',
      '# Earlier', 'm3', '+u3',
    ]);
  });

  it.each([
    ['2026-01-05T15:04:00', '5 January 2026 at 3:04 PM'],
    ['2026-12-31T00:30:00', '31 December 2026 at 12:30 AM'],
    ['2026-06-01T12:00:00', '1 June 2026 at 12:00 PM'],
    [null, null],
    ['not a date', null],
  ])('shows the creation time %s as %s', (iso, want) => {
    expect(createdAtText(iso)).toBe(want);
  });

  it('copies a selection as Markdown with each message time', () => {
    const items = [item(1, '2026-01-05T15:04:00', 'Ann', 'first\nline two'), item(2, null, 'Scout', 'done')];
    expect(copyMarkdown(items, copiedTime)).toBe('**Ann** (5 January 2026 at 3:04 PM):\n\nfirst\nline two\n\n**Scout** (unknown time):\n\ndone');
  });
});

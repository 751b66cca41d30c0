// The agent home's earlier sessions: which are listed and in what order, the toggle's text and
// how many show.
import { describe, expect, it } from 'vitest';
import { previousSessions, sessionsToggle, shownSessions } from '../../src/start/home_sessions';

describe('agent home sessions', () => {
  it('lists the other sessions newest first, untitled ones as "New session", each once', () => {
    const list = previousSessions([
      { id: 's1', title: 'Old', updated_at: '2026-01-01T00:00:00Z' },
      { id: 's2', title: '  ', created_at: '2026-01-03T00:00:00Z' },
      { id: 'now', title: 'Open now', updated_at: '2026-01-09T00:00:00Z' },
      { id: 's3', title: 'Newest', updated_at: '2026-01-05T00:00:00Z' },
      { id: 's1', title: 'Repeated', updated_at: '2026-01-08T00:00:00Z' },
      { title: 'no id' }, null, 'text',
      { id: 's4' },
    ], 'now');
    expect(list.map((s) => [s.id, s.title])).toEqual([['s3', 'Newest'], ['s2', 'New session'], ['s1', 'Old'], ['s4', 'New session']]);
  });

  it.each([
    [1, false, '1 previous session'],
    [4, false, '4 previous sessions'],
    [4, true, 'Hide sessions'],
  ])('toggle for %i sessions (open %s) reads %j', (n, open, want) => {
    expect(sessionsToggle(n, open)).toBe(want);
  });

  it.each([
    [[1, 2, 3, 4, 5], false, [1, 2, 3]],
    [[1, 2, 3, 4, 5], true, [1, 2, 3, 4, 5]],
    [[1, 2], false, [1, 2]],
  ])('shows %j (all %s) as %j', (list, all, want) => {
    expect(shownSessions(list, all)).toEqual(want);
  });
});

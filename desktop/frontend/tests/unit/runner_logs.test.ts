// The local runner's control logs: the answer as read, entry times, the notes, and the poll that
// reads again 2 s after each read ends, keeps the last entries on a failure and stops when the
// logs are unavailable.
import { describe, expect, it } from 'vitest';
import { entryTime, logNotes, pollRunnerLogs, readRunnerLogs, type LogsView } from '../../src/runners/logs';

describe('runner logs answer', () => {
  it.each([
    ['not an object', 'x', { entries: [], skipped: 0, limited: false, unavailable: null }],
    ['entries without text fields are dropped', { entries: [{ at: '2026-01-01T00:00:00Z', message: 'Started' }, { at: 1, message: 'x' }, null], skipped: 2, limited: true },
      { entries: [{ at: '2026-01-01T00:00:00Z', message: 'Started' }], skipped: 2, limited: true, unavailable: null }],
    ['a negative skip count reads as none; a blank reason is no reason', { entries: [], skipped: -3, unavailable: ' ' }, { entries: [], skipped: 0, limited: false, unavailable: null }],
    ['an unavailable reason is kept', { unavailable: 'Local runner logs are not available on this system.' },
      { entries: [], skipped: 0, limited: false, unavailable: 'Local runner logs are not available on this system.' }],
  ])('%s', (_n, raw, expected) => {
    expect(readRunnerLogs(raw)).toEqual(expected);
  });

  it('shows an entry time with a space for T and " UTC" for Z', () => {
    expect(entryTime('2026-03-04T05:06:07.123Z')).toBe('2026-03-04 05:06:07.123 UTC');
  });

  it.each([
    ['nothing at all', { entries: [], skipped: 0, limited: false },
      ['No recent lifecycle events. The runner may not have written a log yet; older runner builds may not persist lifecycle logs.']],
    ['only unrecognised records', { entries: [], skipped: 3, limited: true },
      ['No recognized lifecycle events in the recent tail.', '3 unrecognized or malformed records omitted.', 'Recent tail only; older events omitted.']],
    ['entries with some omitted', { entries: [{ at: 'a', message: 'm' }], skipped: 1, limited: false }, ['1 unrecognized or malformed records omitted.']],
    ['entries alone', { entries: [{ at: 'a', message: 'm' }], skipped: 0, limited: false }, []],
  ])('notes: %s', (_n, logs, expected) => {
    expect(logNotes({ unavailable: null, ...logs })).toEqual(expected);
  });
});

/** A poll whose reads and timers the test drives. */
function drive() {
  const reads: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const timers: Array<{ f: () => void; ms: number; cleared: boolean }> = [];
  const views: LogsView[] = [];
  const stop = pollRunnerLogs(() => new Promise((resolve, reject) => reads.push({ resolve, reject })), (v) => views.push(v), {
    set: (f, ms) => { const t = { f, ms, cleared: false }; timers.push(t); return t; },
    clear: (t) => { (t as { cleared: boolean }).cleared = true; },
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { reads, timers, views, stop, settle };
}

describe('runner logs poll', () => {
  it('reads again 2 s after each read ends; a failure keeps the last entries and says so', async () => {
    const d = drive();
    expect(d.reads).toHaveLength(1);
    expect(d.timers).toHaveLength(0);
    d.reads[0].resolve({ entries: [{ at: '2026-01-01T00:00:00Z', message: 'Started' }] });
    await d.settle();
    expect(d.timers.map((t) => t.ms)).toEqual([2000]);
    d.timers[0].f();
    expect(d.reads).toHaveLength(2);
    d.reads[1].reject(new Error('busy'));
    await d.settle();
    expect(d.views.at(-1)).toEqual({
      logs: { entries: [{ at: '2026-01-01T00:00:00Z', message: 'Started' }], skipped: 0, limited: false, unavailable: null },
      error: 'Could not read local runner logs. Checking again automatically. Showing the last successful read.',
    });
    expect(d.timers).toHaveLength(2);
    d.stop();
    expect(d.timers[1].cleared).toBe(true);
  });

  it('a first read that fails has nothing to keep', async () => {
    const d = drive();
    d.reads[0].reject(new Error('x'));
    await d.settle();
    expect(d.views).toEqual([{ logs: null, error: 'Could not read local runner logs. Checking again automatically.' }]);
    d.stop();
  });

  it('stops polling once the logs are unavailable', async () => {
    const d = drive();
    d.reads[0].resolve({ unavailable: 'No logs here.' });
    await d.settle();
    expect(d.views.at(-1)?.logs?.unavailable).toBe('No logs here.');
    expect(d.timers).toHaveLength(0);
  });

  it('a read that ends after stopping shows nothing and schedules nothing', async () => {
    const d = drive();
    d.stop();
    d.reads[0].resolve({ entries: [] });
    await d.settle();
    expect(d.views).toEqual([]);
    expect(d.timers).toHaveLength(0);
  });
});

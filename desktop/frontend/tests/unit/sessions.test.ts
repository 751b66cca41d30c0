// Session-list rules as tables: stored pins and the discovery status as read from the backend.
import { describe, expect, it } from 'vitest';
import { isPinned, readPins, togglePin } from '../../src/sessions/pins';
import { readDiscovery } from '../../src/sessions/api';
import { discoveryLine } from '../../src/workbench/rules';

describe('session pins', () => {
  it.each([
    ['nothing stored', null, {}],
    ['not JSON', '{', {}],
    ['a list', '["a1:s1"]', {}],
    ['a number', '3', {}],
    ['an object', '{"a1:s1":true}', { 'a1:s1': true }],
  ])('%s', (_n, text, expected) => {
    expect(readPins(text)).toEqual(expected);
  });
  it.each([
    ['pins an unpinned session, keeping the others', { 'a1:s1': true }, 'a2', 's1', { 'a1:s1': true, 'a2:s1': true }],
    ['unpinning removes the key', { 'a1:s1': true, 'a1:s2': true }, 'a1', 's1', { 'a1:s2': true }],
    ['a falsy stored value counts as unpinned', { 'a1:s1': false }, 'a1', 's1', { 'a1:s1': true }],
  ])('%s', (_n, pins, agentId, sessionId, expected) => {
    const before = JSON.stringify(pins);
    expect(togglePin(pins, agentId, sessionId)).toEqual(expected);
    expect(JSON.stringify(pins)).toBe(before);
  });
  it('keys by agent and session, so the same session id of another agent is not pinned', () => {
    expect(isPinned({ 'a1:s1': true }, 'a2', 's1')).toBe(false);
    expect(isPinned({ 'a1:s1': true }, 'a1', 's1')).toBe(true);
  });
});

describe('discovery status from the backend', () => {
  it.each([
    ['not an object', 'complete', null],
    ['a list', [], null],
    ['null', null, null],
  ])('%s reads as no status', (_n, raw, expected) => {
    expect(readDiscovery(raw)).toBe(expected);
  });
  it.each([
    ['counts that are not positive numbers read as 0', { status: 'complete', queued: '2', importing: -1, failed: Number.NaN },
      { status: 'complete', error: null, completed_at: null, history_import: null, queued: 0, importing: 0, failed: 0 }],
    ['fields kept', { status: 'error', error: 'runtime_unavailable', completed_at: '2026-01-01T00:00:00Z', history_import: 'unsupported', queued: 2, importing: 1, failed: 3 },
      { status: 'error', error: 'runtime_unavailable', completed_at: '2026-01-01T00:00:00Z', history_import: 'unsupported', queued: 2, importing: 1, failed: 3 }],
  ])('%s', (_n, raw, expected) => {
    expect(readDiscovery(raw)).toEqual(expected);
  });
  it.each([
    ['an empty status object says nothing but the empty list', {}, true, 0, { text: 'No sessions yet', button: null }],
    ['refresh counts of a complete discovery', { status: 'complete', queued: 1, failed: 1 }, true, 2,
      { text: 'History refresh: 1 queued · 0 importing. 1 history could not be refreshed; existing history preserved', button: null }],
  ])('through the line: %s', (_n, raw, running, count, expected) => {
    expect(discoveryLine(readDiscovery(raw), running, count)).toEqual(expected);
  });
});

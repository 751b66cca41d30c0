// Session-list rules as tables: stored pins, the discovery status as read from the backend, and the
// generated avatar chosen on this device.
import { describe, expect, it } from 'vitest';
import { isPinned, readPins, togglePin } from '../../src/sessions/pins';
import { readDiscovery } from '../../src/sessions/api';
import { discoveryLine } from '../../src/sessions/rules';
import { displayMeta, overrideIcon, readPersonas, withIcon, type Personas } from '../../src/kit/personas';
import { avatarFallback } from '../../src/api/agents';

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

describe('generated avatar overrides', () => {
  it.each([
    ['nothing stored', null, {}],
    ['not JSON', '{', {}],
    ['a list', '[1]', {}],
    ['entries that are not objects are dropped', '{"a1":3,"a2":{"avatar":{"icon_index":2}},"a3":null}', { a2: { avatar: { icon_index: 2 } } }],
  ])('%s', (_n, text, expected) => {
    expect(readPersonas(text)).toEqual(expected);
  });
  it.each([
    ['an index in range', { a1: { avatar: { icon_index: 15 } } }, 15],
    ['out of range', { a1: { avatar: { icon_index: 16 } } }, null],
    ['not a whole number', { a1: { avatar: { icon_index: 1.5 } } }, null],
    ['text', { a1: { avatar: { icon_index: '3' } } }, null],
    ['another agent only', { a2: { avatar: { icon_index: 3 } } }, null],
  ])('the chosen icon: %s', (_n, personas, expected) => {
    expect(overrideIcon(personas as Personas, 'a1')).toBe(expected);
  });
  it('a choice keeps the agent\'s other overrides and the other agents', () => {
    const before: Personas = { a1: { nickname: 'Al', avatar: { tint: 'x', icon_index: 1 } }, a2: { avatar: { icon_index: 9 } } };
    expect(withIcon(before, 'a1', 4)).toEqual({ a1: { nickname: 'Al', avatar: { tint: 'x', icon_index: 4 } }, a2: { avatar: { icon_index: 9 } } });
    expect(before.a1.avatar).toEqual({ tint: 'x', icon_index: 1 });
  });
  it.each([
    ['no choice leaves the metadata as it is', { ui: { avatar: { icon_index: 2 } } }, {}, 2],
    ['a choice replaces the stored index', { ui: { avatar: { icon_index: 2 }, intro: 'hi' } }, { a1: { avatar: { icon_index: 10 } } }, 10],
    ['a choice without stored metadata', null, { a1: { avatar: { icon_index: 0 } } }, 0],
  ])('the fallback avatar: %s', (_n, meta, personas, index) => {
    const shown = avatarFallback('Alpha', displayMeta(meta as Record<string, unknown> | null, personas as Personas, 'a1'));
    expect(shown).toEqual(avatarFallback('Alpha', { ui: { avatar: { icon_index: index } } }));
  });
  it('a choice keeps the rest of the agent\'s ui', () => {
    expect(displayMeta({ role: 'r', ui: { intro: 'hi', avatar: { icon_index: 2 } } }, { a1: { avatar: { icon_index: 7 } } }, 'a1'))
      .toEqual({ role: 'r', ui: { intro: 'hi', avatar: { icon_index: 7 } } });
  });
});

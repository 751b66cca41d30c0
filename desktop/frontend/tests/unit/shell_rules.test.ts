// The shell pieces' rules: the account name and plan, the update banner's version test and the
// Settings dot, the drawer keys, and the phone top bar under a scrolling transcript.
import { describe, expect, it } from 'vitest';
import {
  accountName, activityTabLabel, bannerVersion, drawerKey, isNewerVersion, planLine, scrolled, settingsDot, type BarScroll, type KeyLike,
} from '../../src/shell/rules';
import type { UpdateState } from '../../src/desktop/updates';

describe('account menu', () => {
  it.each([
    [{ name: 'Ada Lovelace', email: 'ada@example.com' }, 'k', 'Ada Lovelace'],
    [{ name: 'did:plc:xyz', email: 'ada@example.com' }, 'k', 'ada@example.com'],
    [{ name: '  ', email: '' }, 'laptop key', 'laptop key'],
    [{}, null, 'Account'],
    [null, null, 'Account'],
  ] as Array<[Record<string, unknown> | null, string | null, string]>)('%j with key %s is %s', (me, key, name) => expect(accountName(me, key)).toBe(name));

  it.each([[{ plan_id: 'pro' }, 'pro plan'], [{ user_type: 'free' }, 'free plan'], [{ plan_id: 'team', user_type: 'free' }, 'team plan'], [{}, null]])(
    '%j: %s', (me, line) => expect(planLine(me)).toBe(line));
});

describe('update banner', () => {
  it.each([
    ['0.15.0', '0.14.0', true], ['0.14.0', '0.14.0', false], ['0.13.9', '0.14.0', false], ['0.14.0.1', '0.14.0', true],
    ['0.14', '0.14.0', false], ['1.0.0+2', '1.0.0+1', true], ['1.0.0-1', '1.0.0', true], ['0.14.0-beta', '0.14.0', true],
    ['0.14.0', '0.14.0-beta', true], ['0.10.0', '0.9.9', true],
  ] as Array<[string, string, boolean]>)('%s newer than %s: %s', (a, b, newer) => expect(isNewerVersion(a, b)).toBe(newer));

  const available: UpdateState = { status: 'available', version: '0.15.0', notes: '', rid: 1 };
  it.each([
    [available, null, '0.14.0', '0.15.0'],
    [available, '0.15.0', '0.14.0', null],
    [available, '0.14.5', '0.14.0', '0.15.0'],
    [available, null, '0.15.0', null],
    [available, null, null, null],
    [{ status: 'up-to-date' }, null, '0.14.0', null],
  ] as Array<[UpdateState, string | null, string | null, string | null]>)('%j dismissed %s running %s', (state, dismissed, running, shown) =>
    expect(bannerVersion(state, dismissed, running)).toBe(shown));

  it.each([[available, true], [{ status: 'downloading', downloaded: 1, total: 2 }, true], [{ status: 'checking' }, false], [null, false]] as Array<[UpdateState | null, boolean]>)(
    'dot for %j: %s', (state, dot) => expect(settingsDot(state)).toBe(dot));
});

describe('drawer keys', () => {
  const key = (over: Partial<KeyLike>): KeyLike => ({ key: 'b', metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, target: null, ...over });
  const input = { tagName: 'INPUT', isContentEditable: false } as unknown as EventTarget;
  const editable = { tagName: 'DIV', isContentEditable: true } as unknown as EventTarget;
  it.each([
    [key({ ctrlKey: true }), false, 'left'],
    [key({ ctrlKey: true, shiftKey: true, key: 'B' }), false, 'right'],
    [key({ metaKey: true }), true, 'left'],
    [key({ metaKey: true, shiftKey: true }), true, 'right'],
    [key({ metaKey: true }), false, null],
    [key({ ctrlKey: true }), true, null],
    [key({}), false, null],
    [key({ ctrlKey: true, altKey: true }), false, null],
    [key({ ctrlKey: true, target: input }), false, null],
    [key({ ctrlKey: true, target: editable }), false, null],
    [key({ ctrlKey: true, isComposing: true }), false, null],
    [key({ ctrlKey: true, key: 'k' }), false, null],
  ] as Array<[KeyLike, boolean, string | null]>)('%j on mac=%s: %s', (e, mac, which) => expect(drawerKey(e, mac)).toBe(which));
});

describe('phone top bar', () => {
  const run = (tops: number[]) => {
    let s: BarScroll = { hidden: false, last: tops[0], anchor: tops[0] };
    return tops.slice(1).map((t) => (s = scrolled(s, t)).hidden);
  };
  it.each([
    ['8 px down keeps it', [0, 8], [false]],
    ['9 px down hides it', [0, 9], [true]],
    ['down in small steps adds up', [0, 3, 6, 9], [false, false, true]],
    ['3 px up keeps it hidden, 4 px brings it back', [0, 20, 17, 16], [true, true, false]],
    ['a turn starts a new run', [0, 5, 2, 10, 11], [false, false, false, true]],
    ['up after hiding then down again', [0, 20, 15, 30], [true, false, true]],
  ] as Array<[string, number[], boolean[]]>)('%s', (_n, tops, hidden) => expect(run(tops)).toEqual(hidden));

  it('labels the Activity tab', () => expect(activityTabLabel(2)).toBe('Activity, 2 need you'));
});

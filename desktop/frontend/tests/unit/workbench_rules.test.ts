// Workbench, runner and account rules as tables.
import { describe, expect, it } from 'vitest';
import {
  addPane, budgetChanges, discoveryLine, layoutPanes, paneKey, parseLimit, readPanes, renameValue, sourceBadge, isExternal,
  statusDot, writePanes, type Pane,
} from '../../src/sessions/rules';
import {
  applyPresence, displayName, groupRunners, lastSeen, renameTo, runnerClass, statusText, switchState, tagChips, type Runner,
} from '../../src/runners/rules';
import { agentRows, bar, dayLabel, isPartial, keyRows, totals } from '../../src/account/usage';
import { blockNotice, currentSubscription, dateLine, money, providerLabel, receiptAmount, subscriptionDateLine } from '../../src/account/billing';
import { identityLines, readDraft } from '../../src/account/account';
import { mapAgent } from '../../src/api/agents';

const pane = (sessionId: string | null, extra: Partial<Pane> = {}): Pane => ({ agentId: 'a1', sessionId, view: 'chat', minimized: false, ...extra });

describe('stored panes', () => {
  it.each([
    ['a logs view reads as chat', [{ agentId: 'a', sessionId: 's', view: 'logs', minimized: false }], [{ agentId: 'a', sessionId: 's', view: 'chat', minimized: false }]],
    ['an entry without session id is dropped', [{ agentId: 'a', view: 'chat' }, { agentId: 'a', sessionId: null }], []],
    ['minimized only when exactly true', [{ agentId: 'a', sessionId: 's', view: 'terminal', minimized: 'true' }], [{ agentId: 'a', sessionId: 's', view: 'terminal', minimized: false }]],
    ['non-text ids are dropped', [{ agentId: 1, sessionId: 's' }, { agentId: 'a', sessionId: 2 }], []],
  ])('%s', (_name, raw, expected) => {
    expect(readPanes(JSON.stringify(raw))).toEqual(expected);
  });
  it.each([['not JSON', '{'], ['not a list', '{"a":1}'], ['nothing', null]])('%s reads as empty', (_n, text) => {
    expect(readPanes(text)).toEqual([]);
  });
  it('writes only panes with a session', () => {
    expect(JSON.parse(writePanes([pane(null), pane('s1', { uid: 'x' })]))).toEqual([{ agentId: 'a1', sessionId: 's1', view: 'chat', minimized: false }]);
  });
});

describe('adding a pane', () => {
  it.each([
    ['an open pane is un-minimized', [pane('s1', { minimized: true })], 's1', [pane('s1')]],
    ['a session-less pane of the agent takes the id', [pane('s0'), pane(null)], 's2', [pane('s0'), pane('s2')]],
    ['otherwise a new chat pane goes first', [pane('s1')], 's2', [pane('s2'), pane('s1')]],
    ['a new conversation goes first too', [pane('s1')], null, [pane(null), pane('s1')]],
  ])('%s', (_n, list, session, expected) => {
    expect(addPane(list, 'a1', session)).toEqual(expected);
  });
});

describe('live panes', () => {
  const five = ['s1', 's2', 's3', 's4', 's5'].map((s) => pane(s));
  const roster = new Set(['a1']);
  it.each([
    ['the first three when none is chosen', null, ['s1', 's2', 's3']],
    ['the focused one first, then list order', 'a1:s5', ['s5', 's1', 's2']],
    ['a chosen pane that is not visible does not count', 'a1:s9', ['s1', 's2', 's3']],
  ])('%s', (_n, chosen, live) => {
    const l = layoutPanes(five, chosen, roster);
    expect([...l.live]).toEqual(live.map((s) => `a1:${s}`));
    expect(l.focused && paneKey(l.focused)).toBe(`a1:${live[0]}`);
  });
  it('minimized, non-chat and foreign panes hold no conversation', () => {
    const l = layoutPanes([pane('s1', { minimized: true }), pane('s2', { view: 'terminal' }), { ...pane('s3'), agentId: 'gone' }, pane('s4')], null, roster);
    expect(l.minimized.map(paneKey)).toEqual(['a1:s1']);
    expect(l.visible.map(paneKey)).toEqual(['a1:s2', 'a1:s4']);
    expect([...l.live]).toEqual(['a1:s4']);
    expect(l.focused && paneKey(l.focused)).toBe('a1:s2');
  });
});

describe('status dot', () => {
  const running = mapAgent({ id: 'a1', name: 'A', state: 'RUNNING' });
  const stopped = mapAgent({ id: 'a1', name: 'A', state: 'STOPPED' });
  const item = (sessionId?: string) => ({ id: 'x', kind: 'approval' as const, agentId: 'a1', sessionId, title: '', reason: '', at: 0 });
  it.each([
    ['an item of this session', running, 's1', [item('s1')], 'warning'],
    ['an item of no session', stopped, 's1', [item()], 'warning'],
    ['an item of another session', running, 's1', [item('s2')], 'success'],
    ['not running', stopped, 's1', [], 'muted'],
  ])('%s', (_n, agent, session, items, dot) => {
    expect(statusDot(agent, session, items)).toBe(dot);
  });
});

describe('session budgets', () => {
  it.each([
    ['1e3', 'Token limit', { ok: false, error: 'Token limit must be a nonnegative integer.' }],
    ['-1', 'Agent turn limit', { ok: false, error: 'Agent turn limit must be a nonnegative integer.' }],
    ['1.5', 'Token limit', { ok: false, error: 'Token limit must be a nonnegative integer.' }],
    ['9007199254740993', 'Token limit', { ok: false, error: 'Token limit must be a nonnegative integer.' }],
    ['  ', 'Token limit', { ok: true, value: null }],
    [' 020 ', 'Token limit', { ok: true, value: 20 }],
  ] as const)('%j', (text, field, expected) => {
    expect(parseLimit(text, field)).toEqual(expected);
  });
  it.each([
    ['nothing changed', '1000', '', {}],
    ['only the changed field', '1000', '30', { agent_turn_limit: 30 }],
    ['an empty budget is unlimited', '', '', { token_limit: null }],
  ])('%s', (_n, tokens, turns, changes) => {
    expect(budgetChanges({ token_limit: 1000, agent_turn_limit: null }, tokens, turns)).toEqual({ ok: true, changes });
  });
});

describe('session names and sources', () => {
  it.each([
    ['blank spaces make it untitled', 'Old', '   ', null],
    ['unchanged after trimming', 'Old', ' Old ', undefined],
    ['a new name', null, 'New', 'New'],
    ['untitled stays untitled', null, '', undefined],
  ])('%s', (_n, current, draft, expected) => {
    expect(renameValue(current, draft)).toBe(expected);
  });
  it.each([
    ['slack', true, 'Source: Slack'], ['vrell', false, 'Source: vrell'], ['routines', false, 'Source: routines'],
    ['frontend', true, null], [null, false, null], ['telegram', true, 'Source: telegram'],
  ])('%s', (source, external, badge) => {
    expect(isExternal(source)).toBe(external);
    expect(sourceBadge(source)).toBe(badge);
  });
});

describe('native discovery line', () => {
  it.each([
    ['no status', null, true, 2, 'Native session discovery status unavailable', 'Refresh status'],
    ['runtime unavailable', { status: 'error', error: 'runtime_unavailable' }, true, 1, 'Native session discovery needs a connected runtime', 'Retry discovery'],
    ['pending, stopped agent', { status: 'pending' }, false, 0, 'Discovery pending — starts when the agent runs.', null],
    ['pending, running agent', { status: 'pending' }, true, 0, 'Native session discovery has not started', 'Discover sessions'],
    ['error, stopped agent', { status: 'error' }, false, 1, 'Native session discovery failed. Start the agent, then retry discovery.', null],
    ['unsupported', { status: 'unsupported' }, true, 1, 'This runtime does not support native session discovery. Availability can change when the runtime changes.', null],
    ['complete without import', { status: 'complete', history_import: 'unsupported' }, true, 1, 'Native sessions discovered; this runtime does not support history import', null],
    ['complete, empty list', { status: 'complete' }, true, 0, 'No sessions yet', null],
    ['refresh counts', { status: 'complete', queued: 2, importing: 0, failed: 1 }, true, 3,
      'History refresh: 2 queued · 0 importing. 1 history could not be refreshed; existing history preserved', null],
    ['several failures', { status: 'running', failed: 3 }, true, 3,
      'Discovering native sessions…. 3 histories could not be refreshed; existing history preserved', null],
  ])('%s', (_n, d, running, count, text, button) => {
    expect(discoveryLine(d, running, count)).toEqual({ text, button });
  });
});

describe('runners', () => {
  const r = (id: string, extra: Partial<Runner> = {}): Runner => ({ runner_id: id, name: `n-${id}`, ...extra });
  it.each([
    ['self-hosted with the stored id', r('r1', { kind: 'self_hosted' }), 'r1', 'local'],
    ['self-hosted without a stored id', r('r1', { kind: 'self_hosted' }), null, 'unknown'],
    ['no kind, another id', r('r2'), 'r1', 'other-machine'],
    ['hosted', r('r1', { kind: 'hosted' }), null, 'hosted'],
    ['an unknown kind', r('r1', { kind: 'edge' }), 'r1', 'unknown'],
  ])('%s', (_n, runner, localId, cls) => {
    expect(runnerClass(runner, localId)).toBe(cls);
  });
  it('groups in order with upper-cased headings and counts, empty groups left out', () => {
    const groups = groupRunners([r('x', { kind: 'edge' }), r('h', { kind: 'hosted' }), r('l'), r('o')], 'l');
    expect(groups.map((g) => [g.heading, g.runners.map((x) => x.runner_id)])).toEqual([
      ['LOCAL · 1', ['l']], ['HOSTED · 1', ['h']], ['OTHER MACHINES · 1', ['o']], ['UNCLASSIFIED · 1', ['x']],
    ]);
  });
  it('shows only tags other than os and arch', () => {
    expect(tagChips(r('a', { platform: { os: 'linux', arch: 'x64' }, tags: ['linux', ' X64 ', 'gpu'] }))).toEqual(['gpu']);
  });
  it.each([
    [{ connected: true, ready: true }, 'Ready'], [{ connected: true, ready: false }, 'Connected · preparing'], [{}, 'Not connected here'],
  ])('status %j', (state, text) => {
    expect(statusText(r('a', state))).toBe(text);
  });
  it.each([
    ['blank clears the display name', { meta: { ui: { display_name: 'Box' } } }, '   ', null],
    ['same as shown is no change', { meta: { ui: { display_name: 'Box' } } }, ' Box ', undefined],
    ['blank without a display name is no change', {}, ' ', undefined],
    ['a new name', {}, 'Desk', 'Desk'],
  ])('rename: %s', (_n, extra, draft, expected) => {
    expect(renameTo(r('a', extra), draft)).toBe(expected);
  });
  it('shows the display name, else the name', () => {
    expect(displayName(r('a', { meta: { ui: { display_name: 'Box' } } }))).toBe('Box');
    expect(displayName(r('a', { meta: { ui: { display_name: '' } } }))).toBe('n-a');
  });
  const known = [r('a', { connected: true, ready: true })];
  it.each([
    ['disconnected', { runner_id: 'a', status: 'disconnected' }, [{ connected: false, ready: false }], null],
    ['connected, known', { runner_id: 'a', status: 'connected' }, [{ connected: true, ready: true }], null],
    ['ready, unknown runner is fetched', { runner_id: 'b', status: 'ready' }, [{ connected: true, ready: true }], 'b'],
    ['registered is fetched', { runner_id: 'a', status: 'registered' }, [{ connected: true, ready: true }], 'a'],
    ['deregistered removes it', { runner_id: 'a', status: 'deregistered' }, [], null],
    ['no runner id', { status: 'deregistered' }, [{ connected: true, ready: true }], null],
  ])('presence: %s', (_n, ev, states, fetch) => {
    const out = applyPresence(known, ev);
    expect(out.list.map((x) => ({ connected: x.connected, ready: x.ready }))).toEqual(states);
    expect(out.fetch).toBe(fetch);
  });
  it.each([[null, 'Never reported'], ['garbage', 'Last seen unknown']])('last seen %j', (at, text) => {
    expect(lastSeen(at)).toBe(text);
  });
  const status = { supported: true, available: true, enabled: false, preference_enabled: false, state: 'stopped', modes: ['native'], mode: 'native', selected_distribution: null };
  it.each([
    ['stopped and available', status, { on: false, mixed: false, usable: true }],
    ['starting', { ...status, enabled: true, state: 'starting' }, { on: true, mixed: true, usable: true }],
    ['unknown state', { ...status, state: 'unknown' }, { on: false, mixed: true, usable: true }],
    ['unsupported', { ...status, supported: false, state: 'unavailable' }, { on: false, mixed: false, usable: false }],
    ['wsl2 without a distribution', { ...status, mode: 'wsl2' }, { on: false, mixed: false, usable: false }],
    ['preferred but not stopped', { ...status, supported: false, preference_enabled: true, state: 'failed' }, { on: false, mixed: false, usable: true }],
  ])('switch: %s', (_n, s, expected) => {
    expect(switchState(s)).toEqual(expected);
  });
});

describe('usage', () => {
  it.each([
    ['a day of 10 next to 1000000 still shows', { total_tokens: 10, prompt_tokens: 10, completion_tokens: 0 }, 1_000_000, { height: 6, prompt: 6, completion: 0 }],
    ['the highest day is full', { total_tokens: 100, prompt_tokens: 99, completion_tokens: 1 }, 100, { height: 100, prompt: 99, completion: 2 }],
    ['no tokens, no bar', { total_tokens: 0 }, 100, { height: 0, prompt: 0, completion: 0 }],
  ])('%s', (_n, day, max, expected) => {
    expect(bar(day, max)).toEqual(expected);
  });
  it('names and references keys', () => {
    const hash = (c: string) => `${c}${'0'.repeat(20)}${c}${c}${c}${c}`;
    const { rows } = keyRows([
      { key_hash: 'aaaaaa1111111111bbbb', name: 'CI', total_tokens: 30 },
      { key_hash: 'aaaaaa2222222222bbbb', name: 'ci', total_tokens: 20 },
      { key_hash: hash('z'), name: hash('z').slice(0, 12), total_tokens: 10 },
      { key_hash: 'unique-key-hash-123', name: 'Deploy', total_tokens: 5 },
      { key_hash: 'idle', name: 'Idle', total_tokens: 0, requests: 0 },
    ]);
    expect(rows.map((r) => [r.name, r.reference])).toEqual([
      ['CI', 'aaaaaa11...bbbb'], ['ci', 'aaaaaa22...bbbb'], ['Unnamed API key', 'z00000...zzzz'], ['Deploy', null],
    ]);
    expect(rows[3].width).toBeGreaterThanOrEqual(2);
  });
  it('shows eight keys and counts the rest', () => {
    const keys = Array.from({ length: 10 }, (_, i) => ({ key_hash: `h${i}xxxxxxxxxxxx`, name: `k${i}`, requests: 1 }));
    expect(keyRows(keys).more).toBe('+2 more keys with less usage');
    expect(keyRows(keys.slice(0, 9)).more).toBe('+1 more key with less usage');
  });
  it.each([
    [{ history: [], keys: [], agents: [] }, false],
    [{ history: [], keys: undefined, agents: [] }, true],
    [{}, false],
  ])('partial %j', (report, partial) => {
    expect(isPartial(report)).toBe(partial);
  });
  it('adds up the history and names agents by the roster', () => {
    expect(totals([{ date: 'd', total_tokens: 5, requests: 1 }, { date: 'e', total_tokens: 7, requests: 2 }])).toEqual({ tokens: 12, requests: 3 });
    const rows = agentRows([{ agent_id: 'a1', name: 'Old', total_tokens: 3 }, { agent_id: 'a2', total_tokens: 0 }, { agent_id: 'a3', requests: 1 }],
      { total_tokens: 9 }, [{ id: 'a1', name: 'Alpha' }]);
    expect(rows.map((r) => [r.name, r.notAgent])).toEqual([['Alpha', false], ['a3', false], ['Unattributed usage', true]]);
  });
  it('labels today and other days in UTC', () => {
    const now = new Date('2026-03-05T23:30:00Z');
    expect(dayLabel('2026-03-05', now, 'en-US')).toBe('Today');
    expect(dayLabel('2026-03-04', now, 'en-US')).toBe('Mar 4');
  });
});

describe('billing', () => {
  it.each([
    ['before the first data', { data: null, loading: true, error: null }, 'Loading account balance…'],
    ['no data', { data: null, loading: false, error: 'down' }, 'Account balance unavailable. down'],
    ['stale data', { data: {}, loading: false, error: 'down' }, 'Could not refresh account balance. down'],
    ['fresh data', { data: {}, loading: false, error: null }, null],
  ])('%s', (_n, block, text) => {
    expect(blockNotice('Account balance', block)).toBe(text);
  });
  it.each([
    [2500000, 'x402', 'USD', '2.500000 USDC'], [2500000, 'stripe', 'usdc', '2.500000 USDC'], [1999, 'stripe', 'USD', '$19.99'],
  ])('receipt %d %s %s', (amount, provider, currency, text) => {
    expect(receiptAmount(amount, provider, currency, 'en-US')).toBe(text);
  });
  it.each([
    [1234.5, 'USD', 2, '$1,234.50'], [3, 'EUR', 0, '3 EUR'],
  ])('money %d %s', (amount, currency, decimals, text) => {
    expect(money(amount, currency, decimals, 'en-US')).toBe(text);
  });
  it.each([['stripe', 'Card billing'], ['x402', 'USDC wallet payments'], ['balance', 'Balance-funded entitlement'], ['paypal', 'paypal']])('%s', (p, label) => {
    expect(providerLabel(p)).toBe(label);
  });
  it('date lines', () => {
    expect(dateLine('Expires', 'nonsense')).toBe('Expires unavailable');
    expect(dateLine('Due', '2026-02-03T12:00:00Z', 'en-US')).toBe('Due Feb 3, 2026');
    expect(subscriptionDateLine({ cancel_at_period_end: true, current_period_end: '2026-02-03T12:00:00Z' }, null, 'en-US')).toBe('Ends Feb 3, 2026');
    expect(subscriptionDateLine({ current_period_end: '2026-02-03T12:00:00Z' }, null, 'en-US')).toBe('Renews Feb 3, 2026');
    expect(subscriptionDateLine({}, null)).toBe('Billing resets unavailable');
  });
  it('picks the current, else the first active, else the first subscription', () => {
    expect(currentSubscription([{ id: 'a' }, { id: 'b', status: 'active' }, { id: 'c', current: true }])?.id).toBe('c');
    expect(currentSubscription([{ id: 'a' }, { id: 'b', status: 'active' }])?.id).toBe('b');
    expect(currentSubscription([{ id: 'a' }])?.id).toBe('a');
    expect(currentSubscription([])).toBeNull();
  });
});

describe('account', () => {
  it.each([
    ['name with plan and key', { name: 'Ada', plan_id: 'pro', key_name: 'laptop' }, { title: 'Ada', line: 'pro plan · key laptop' }],
    ['a did name falls back to e-mail', { name: 'did:x', email: 'a@b.c', user_type: 'free' }, { title: 'a@b.c', line: 'free plan' }],
    ['the key found by its preview', { api_keys: [{ name: 'ci', api_key_preview: 'sk-ab****wxyz' }] }, { title: 'ci', line: 'key ci' }],
    ['nothing known', {}, { title: 'Signed in', line: 'API key stored on this device' }],
  ])('%s', (_n, me, expected) => {
    expect(identityLines(me, 'sk-ab123wxyz')).toEqual(expected);
  });
  it.each([
    ['fenced JSON', { choices: [{ message: { content: '```json\n{"profile":" Hi "}\n```' } }] }, 'Hi'],
    ['plain JSON', { choices: [{ message: { content: '{"profile":"Yo"}' } }] }, 'Yo'],
  ])('draft: %s', (_n, body, text) => {
    expect(readDraft(body, 'profile')).toBe(text);
  });
  it('a refusal fails the draft', () => {
    expect(() => readDraft({ choices: [{ message: { refusal: 'no' } }] }, 'profile')).toThrow('no');
  });
});

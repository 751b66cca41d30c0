// The classifier (one row per rule), the app-session machine, and the small rules of the shell.
import { describe, expect, it } from 'vitest';
import { classify } from '../../src/api/classify';
import { APIError } from '../../src/api/errors';
import { initialModel, transition, type AppEvent, type Model } from '../../src/app/machine';
import { checkBackend, checkNoProxy, checkProxy } from '../../src/desktop/network';
import { signInToken } from '../../src/desktop/deep_link';
import { avatarFallback, mapAgent } from '../../src/api/agents';
import { dragWidth, firstPlace, LEFT, storedWidth } from '../../src/shell/layout';
import { tokenExpired } from '../../src/api/credentials';

const api = (status: number, detail: string, responseText = JSON.stringify({ detail })) =>
  new APIError({ statusCode: status, detail, method: 'GET', url: 'https://h.example/agents/deployments', responseText });
const ctx = { operation: 'Load agents', url: 'https://h.example/agents/deployments', agentId: 'a1', online: true, now: 5 };

describe('classifier', () => {
  it.each([
    [api(409, 'Failed Agent has no namespace to retain; delete it'), 'workspace-gone:a1', "This agent can't be restarted"],
    [api(401, 'x'), 'auth:401', 'Not signed in'],
    [api(403, 'x'), 'auth:403', 'This key lacks permission'],
    [api(429, 'This plan allows maximum 3 saved agents'), 'capacity:saved:a1', 'Agent limit reached'],
    [api(503, 'runner is offline'), 'runner-offline:a1', 'Runner is offline'],
    [api(503, 'agent has no active control socket'), 'agent-start-unavailable:a1', "The agent's control plane isn't attached"],
    [api(502, 'x'), 'server:h.example', 'Our backend errored'],
    [new TypeError('Failed to fetch'), 'blocked:h.example', "The app couldn't reach the server"],
    [new Error('boom'), 'unknown:Load agents', 'Load agents failed'],
  ])('%#: %s', (error, id, title) => {
    const issue = classify(error, ctx);
    expect([issue.id, issue.title]).toEqual([id, title]);
  });

  it('texts of the auth, server, blocked, network and offline rules', () => {
    expect(classify(api(401, 'x'), ctx).detail).toBe('Load agents was rejected by h.example (HTTP 401).');
    expect(classify(api(500, 'x'), ctx).detail).toBe('Load agents failed with HTTP 500 from h.example. This is logged server-side.');
    expect(classify(new TypeError('Failed to fetch'), { ...ctx, url: undefined }).id).toBe('network:unknown');
    expect(classify(new TypeError('Failed to fetch'), { ...ctx, online: false }).id).toBe('offline');
    expect(classify(api(500, 'x'), { operation: 'Load agents' }).id).toBe('server:h.example');
    expect(classify({}, { operation: 'Op', online: true }).detail).toBe('{}');
  });

  it.each([
    ['{"error":{"code":"AGENT_SLOT_EXHAUSTED","tier":"large","requested":{"tier":"large","free":0,"total":2,"used":2}}}',
      'Large capacity unavailable', 'All 2 Large agent slots are in use. Stop or archive an agent, or pick a different tier.', 'Requested Large: 0 free / 2 total on this plan.'],
    ["No available 'tavrik' entitlement slots. Requested tier inventory: 1 free / 3 total (used 2)",
      'Tavrik capacity unavailable', "Load agents could not reserve a compatible Tavrik slot. Check your plan's capacity and agent tags.", 'Requested Tavrik: 1 free / 3 total on this plan.'],
    ['All 4 medium agent slots are in use', 'Medium capacity unavailable', 'All 4 Medium agent slots are in use. Stop or archive an agent, or pick a different tier.', undefined],
    ['Your small agent slot is in use', 'Small capacity unavailable', 'Your Small agent slot is in use. Stop or archive the agent holding it, or pick a different tier.', undefined],
    ["Your plan doesn't include any extra-large agent slots", 'Extra Large capacity unavailable', "Your plan doesn't include any Extra Large agent slots. Pick a different tier, or add capacity on the plan page.", undefined],
    ["No available 'small' entitlement slots", 'Small capacity unavailable', 'Load agents needs a free Small slot, but one could not be reserved on this plan. Stop a running agent to free one, or view your plan to add capacity.', undefined],
    ['Available slots on this account: large 0 free / 1 total, small 2 free / 2 total', 'Large capacity unavailable', 'Your Large agent slot is in use. Stop or archive the agent holding it, or pick a different tier.', 'Requested Large: 0 free / 1 total on this plan.'],
  ])('capacity %#', (body, title, detail, hint) => {
    const issue = classify(new APIError({ statusCode: 429, detail: body, responseText: body }), ctx);
    expect(issue.id).toBe('capacity:a1');
    expect([issue.title, issue.detail, issue.hint]).toEqual([title, detail, hint]);
  });
});

const session = { credentials: { api_base: 'https://h.example', token: 't' }, endpoints: { httpBase: 'https://h.example/agents', apiBase: 'https://h.example' }, client: null };
const agent = (id: string, name: string, state = 'RUNNING') => mapAgent({ id, name, state });
const issue = (id: string, kind = 'server') => ({ id, kind, title: id, detail: '', host: null, agentId: null, at: 0 }) as never;

function run(events: Array<[AppEvent | ((m: Model) => AppEvent), number]>, start = initialModel()) {
  let m = start;
  const log: Array<ReturnType<typeof transition>['effects']> = [];
  for (const [e, now] of events) {
    const r = transition(m, typeof e === 'function' ? e(m) : e, now);
    m = r.model;
    log.push(r.effects);
  }
  return { m, log };
}

const loaded: Array<[AppEvent | ((m: Model) => AppEvent), number]> = [
  [{ type: 'BOOT' }, 0],
  [(m) => ({ type: 'RESOLVED', attempt: m.attempt, session }), 1],
  [(m) => ({ type: 'ROSTER_OK', epoch: m.epoch, attempt: m.attempt, roster: [agent('2', 'beta'), agent('1', 'Alpha')] }), 2],
];

describe('app-session machine', () => {
  it('boots to a roster sorted ignoring case', () => {
    const { m, log } = run(loaded);
    expect(m.state.name).toBe('roster-loaded');
    expect((m.state as { roster: { name: string }[] }).roster.map((a) => a.name)).toEqual(['Alpha', 'beta']);
    expect(log[0]).toContainEqual({ type: 'resolve', attempt: 1 });
    expect(log[0]).toContainEqual(expect.objectContaining({ type: 'schedule', delayMs: 20_000 }));
  });

  it('an equal roster keeps the same state object', () => {
    const { m } = run(loaded);
    const again = transition(m, { type: 'ROSTER_OK', epoch: m.epoch, attempt: m.attempt, roster: [agent('1', 'Alpha'), agent('2', 'beta')] }, 9);
    expect(again.model.state).toBe(m.state);
  });

  it('two RETRY 300 ms apart: one now, one 700 ms later', () => {
    const { m } = run(loaded);
    const first = transition(m, { type: 'RETRY' }, 10_000);
    expect(first.effects).toContainEqual(expect.objectContaining({ type: 'load-roster' }));
    const second = transition(first.model, { type: 'RETRY' }, 10_300);
    expect(second.effects).toEqual([{ type: 'schedule', key: 'manual-retry', delayMs: 700, event: { type: 'RETRY' } }]);
  });

  it('a roster after a sign-out (older epoch) is dropped', () => {
    const { m } = run(loaded);
    const out = transition(m, { type: 'SIGN_OUT' }, 5);
    const late = transition(out.model, { type: 'ROSTER_OK', epoch: m.epoch, attempt: m.attempt, roster: [] }, 6);
    expect(late.model.state.name).toBe('signing-out');
    expect(out.effects).toContainEqual({ type: 'logout', attempt: out.model.attempt });
    const down = transition(late.model, { type: 'TORN_DOWN', attempt: out.model.attempt }, 7);
    expect(down.model.state).toEqual({ name: 'unauthenticated', reason: 'signed-out', detail: null });
  });

  it('ROSTER_FAIL with an auth issue expires; otherwise degrades with back-off 1, 2, 4 s', () => {
    const { m } = run(loaded);
    expect(transition(m, { type: 'ROSTER_FAIL', epoch: m.epoch, issue: issue('auth:401', 'auth') }, 3).model.state.name).toBe('expired');
    let model = m;
    const delays: number[] = [];
    for (let i = 0; i < 3; i++) {
      const r = transition(model, { type: 'ROSTER_FAIL', epoch: model.epoch, issue: issue('server:h') }, 100);
      delays.push((r.model.state as { retryDelay: number }).retryDelay);
      model = transition(r.model, { type: 'RETRY_TICK' }, 200).model;
    }
    expect(delays).toEqual([1000, 2000, 4000]);
    expect((model.state as { roster: unknown[] }).roster).toHaveLength(2);
  });

  it('a socket-caused degraded state reloads at SOCKET_UP', () => {
    const { m } = run(loaded);
    const down = transition(m, { type: 'SOCKET_DOWN', epoch: m.epoch, issue: issue('socket') }, 3);
    expect(down.model.state).toMatchObject({ name: 'degraded', cause: 'socket' });
    const up = transition(down.model, { type: 'SOCKET_UP', epoch: m.epoch }, 4);
    expect(up.effects).toContainEqual(expect.objectContaining({ type: 'load-roster' }));
  });

  it.each([
    ['credentials', "The sign-in check didn't answer within 20s."],
    ['roster', "Loading agents didn't answer within 20s."],
  ] as const)('deadline %s', (phase, detail) => {
    const steps = phase === 'credentials' ? loaded.slice(0, 1) : loaded.slice(0, 2);
    const { m } = run(steps);
    const r = transition(m, { type: 'DEADLINE', attempt: m.attempt, phase }, 30_000);
    expect(r.model.state).toMatchObject({ name: 'degraded', cause: 'request', issue: { id: `timeout:${phase}`, title: 'The app gave up waiting', detail } });
  });

  it('sign-out deadline signs out locally and reports', () => {
    const { m } = run(loaded);
    const out = transition(m, { type: 'SIGN_OUT' }, 5).model;
    const r = transition(out, { type: 'DEADLINE', attempt: out.attempt, phase: 'sign-out' }, 10_005);
    expect(r.model.state).toMatchObject({ name: 'unauthenticated', reason: 'signed-out' });
    expect(r.effects[0]).toMatchObject({ type: 'report', issue: { detail: "Signing out didn't answer within 10s, so this app signed out locally anyway." } });
  });

  it('results of a superseded attempt are dropped; ABSENT gives unauthenticated', () => {
    const { m } = run(loaded.slice(0, 1));
    expect(transition(m, { type: 'ABSENT', attempt: m.attempt - 1, detail: null }, 1).model).toBe(m);
    expect(transition(m, { type: 'ABSENT', attempt: m.attempt, detail: 'd' }, 1).model.state).toEqual({ name: 'unauthenticated', reason: 'no-credential', detail: 'd' });
  });

  it('live changes patch the roster', () => {
    const { m } = run(loaded);
    const gone = transition(m, { type: 'AGENT_REMOVED', epoch: m.epoch, agentId: '1' }, 3).model;
    expect((gone.state as { roster: { id: string }[] }).roster.map((a) => a.id)).toEqual(['2']);
    const seen = transition(gone, { type: 'AGENT_OBSERVED', epoch: m.epoch, agent: agent('3', 'aardvark') }, 4).model;
    expect((seen.state as { roster: { id: string }[] }).roster.map((a) => a.id)).toEqual(['3', '2']);
  });
});

describe('proxy, no-proxy and backend checks', () => {
  it.each([
    ['', { mode: 'system', proxy_url: null }],
    ['proxy.lan:8080', { mode: 'custom', proxy_url: 'http://proxy.lan:8080' }],
    ['http://[::1]:3128/', { mode: 'custom', proxy_url: 'http://[::1]:3128/' }],
    ['ftp://h:1', 'Enter an http:// proxy URL with a host and port.'],
    ['https://h:8443', 'Only HTTP proxies are supported.'],
    ['http://u:p@h:8080', 'Proxy usernames and passwords are not supported.'],
    ['http://h:8080/path', 'Use a host and explicit port only, without a path, query, or fragment.'],
    ['http://h', 'Use a host and explicit port only, without a path, query, or fragment.'],
    ['http://h:0', 'Proxy port must be between 1 and 65535.'],
    ['http://h:70000', 'Proxy port must be between 1 and 65535.'],
    ['http://h:80', 'This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080).'],
    ['http://[zz]:8080', 'Enter a valid proxy hostname or IP address.'],
  ])('proxy %s', (input, expected) => {
    const r = checkProxy(input);
    expect(r.ok ? r.value : r.error).toEqual(expected);
  });

  it.each([
    ['', null],
    [' localhost , .internal.lan:8080,*,[::1]:9 ', 'localhost,.internal.lan:8080,*,[::1]:9'],
    ['a,,b', 'No-proxy entries must not be empty.'],
    ['a b', 'Invalid no-proxy entry "a b".'],
  ])('no-proxy %s', (input, expected) => {
    const r = checkNoProxy(input);
    expect(r.ok ? r.value : r.error).toEqual(expected);
  });

  it.each([
    ['', ''], ['https://x.example/', 'https://x.example'], ['http://localhost:9', 'http://localhost:9'],
    ['http://x.example', 'Enter an https:// URL.'], ['https://[bad', "That URL doesn't parse."],
  ])('backend %s', (input, expected) => {
    const r = checkBackend(input);
    expect(r.ok ? r.value : r.error).toEqual(expected);
  });
});

describe('small rules', () => {
  it.each([
    ['quellan://auth#token=a%2Bb', 'a+b'],
    ['quellan://auth/#state=1&token=t', 't'],
    ['quellan://auth#token=a&token=b', null],
    ['quellan://auth/?x=1#token=a', null],
    ['quellan://other#token=a', null],
    ['quellan://auth#token=', null],
    ['quellan://auth', null],
  ])('sign-in link %s', (url, token) => expect(signInToken(url)).toBe(token));

  it('avatar fallback: hash of the name, or the stored icon index', () => {
    expect(avatarFallback('')).toEqual({ color: 'hsl(157, 60%, 42%)', icon: 'bot' });
    expect(avatarFallback('ab')).toEqual({ color: 'hsl(180, 60%, 42%)', icon: 'brain' }); // (97 * 31 + 98) % 16 = 1
    expect(avatarFallback('x', { ui: { avatar: { icon_index: 17 } } })).toEqual({ color: 'hsl(180, 60%, 42%)', icon: 'brain' });
  });

  it('layout widths and the first place', () => {
    expect(storedWidth('500', LEFT)).toBe(340);
    expect(storedWidth('abc', LEFT)).toBe(238);
    expect(storedWidth('-3', LEFT)).toBe(238);
    expect(dragWidth(245, LEFT)).toBe(238);
    expect(dragWidth(260, LEFT)).toBe(260);
    const roster = [mapAgent({ id: 'f', name: 'a', state: 'FAILED' }), mapAgent({ id: 'w', name: 'b', state: 'RUNNING' })];
    expect(firstPlace({ agentId: 'gone', home: false, view: 'chat', roomId: null }, roster, false).agentId).toBe('w');
    expect(firstPlace({ agentId: 'f', home: false, view: 'chat', roomId: null }, roster, false).agentId).toBe('w');
    expect(firstPlace(null, [], false).openDrawer).toBe(true);
  });

  it('a JWT that expires within 60 s counts as absent', () => {
    const jwt = (exp: number) => `h.${Buffer.from(JSON.stringify({ exp })).toString('base64url')}.s`;
    expect(tokenExpired(jwt(1000 + 59), 1000_000)).toBe(true);
    expect(tokenExpired(jwt(1000 + 61), 1000_000)).toBe(false);
    expect(tokenExpired('h.!!!.s', 0)).toBe(false);
    expect(tokenExpired('opaque', 0)).toBe(false);
  });
});

describe('refused sign-out', () => {
  it('returns to the workspace and reloads the roster', () => {
    const { m } = run(loaded);
    const out = transition(m, { type: 'SIGN_OUT' }, 5).model;
    const back = transition(out, { type: 'SIGN_OUT_REFUSED', attempt: out.attempt, issue: issue('sign-out-refused') }, 6);
    expect(back.model.state).toBe(m.state);
    expect(back.model.epoch).toBe(m.epoch);
    expect(back.effects).toContainEqual(expect.objectContaining({ type: 'load-roster' }));
  });
});

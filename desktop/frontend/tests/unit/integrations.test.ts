// The integrations' rules as tables (states, status, buttons, marketplace, consent, failures,
// Gmail, switches), and the agent access editors' writes against the fake backend's secrets and
// environment: the token trimmed, the MCP list, connector saves field by field and the partial
// update when a write fails half-way.
import { afterEach, describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript fake
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
// @ts-expect-error plain JavaScript fake
import { serveAgentStore } from '../../../../tests/support/fake_product/integrations.mjs';
import { BackendClient } from '../../src/api/client';
import { APIError } from '../../src/api/errors';
import { PARTIAL_SAVE } from '../../src/rules/chat_platforms';
import { agentStore, listStates, openExternal } from '../../src/integrations/api';
import { changeField, loadConnector, removeConnector, saveConnector, visibleFields, type FieldStore } from '../../src/integrations/access';
import {
  GMAIL_TEXT, TEXT, actionFailure, actionLabel, agentSwitches, checkGmail, completionTarget, detailButtons, gmailFailure,
  isMissingScope, loadFailure, marketplace, readOff, readStates, startPlan, statusText, toggleOff, tokenToSave, type IntegrationState,
} from '../../src/integrations/rules';

const state = (over: Partial<IntegrationState> & { name: string }): IntegrationState => ({ connections: [], backend_available: true, ...over });
const conn = (id: string, extra: Record<string, unknown> = {}) => ({ connection_id: id, ...extra });

describe('provider states and texts', () => {
  it('the listing: connections filled from connection, connection only when single, icons made absolute', () => {
    const states = readStates({ providers: [
      { name: 'notion', connection: { connection_id: 'c1' }, icon_url: '/icons/notion.svg' },
      { name: 'linear', connections: [{ connection_id: 'a' }, { connection_id: 'b' }], connection: { connection_id: 'a' }, icon_url: 'https://cdn/x.svg' },
      { nameless: true },
    ] }, 'https://api.example.com/agents');
    expect(states.map((s) => [s.name, s.connections.map((c) => c.connection_id), s.connection?.connection_id ?? null, s.icon_url])).toEqual([
      ['notion', ['c1'], 'c1', 'https://api.example.com/icons/notion.svg'],
      ['linear', ['a', 'b'], null, 'https://cdn/x.svg'],
    ]);
  });

  it('the listing keyed by provider: each object is a provider, anything else is skipped', () => {
    const states = readStates({
      github: { connection: { connection_id: 'g1', drafts_only: false } },
      connections: [],
      broken: null,
      label: 'not a provider',
    }, 'https://api.example.com/agents');
    expect(states.map((s) => [s.name, s.connections.map((c) => c.connection_id)])).toEqual([['github', ['g1']]]);
  });

  it.each([
    ['backend down, connected', state({ name: 'x', backend_available: false, connected: true }), undefined, false, 'Service temporarily unavailable', 'Manage'],
    ['backend down, not connected', state({ name: 'x', backend_available: false }), undefined, false, 'Service temporarily unavailable', null],
    ['pending new', state({ name: 'x' }), { kind: 'new', before: [] }, false, 'Authorization pending in browser', 'Manage'],
    ['pending reconnect', state({ name: 'x', connected: true }), { kind: 'reconnect', connectionId: 'c' }, false, 'Reconnect pending in browser', 'Manage'],
    ['GitHub single disabled', state({ name: 'github', connected: true, connections: [conn('g', { enabled: false })] }), undefined, false, 'Connected (disabled)', 'Manage'],
    ['several accounts in the list', state({ name: 'x', connected: true, connections: [conn('a'), conn('b')] }), undefined, true, 'Connected · 2 accounts', 'Manage'],
    ['several accounts in a card', state({ name: 'x', connected: true, connections: [conn('a'), conn('b')] }), undefined, false, 'Connected', 'Manage'],
    ['not connected', state({ name: 'x' }), undefined, false, 'Not connected', 'Connect'],
    ['imported outside the app', state({ name: 'x', connect_flow: 'import' }), undefined, false, 'Not connected', 'Manage'],
  ] as const)('%s', (_name, s, pending, list, status, action) => {
    expect(statusText(s, pending as never, list)).toBe(status);
    expect(actionLabel(s, pending as never)).toBe(action);
  });

  it.each([
    ['OAuth not connected', state({ name: 'x' }), { connect: 'Connect', reconnect: false, accounts: false, disconnect: false }],
    ['OAuth connected', state({ name: 'x', connected: true, connections: [conn('a')] }), { connect: 'Add account', reconnect: true, accounts: true, disconnect: true }],
    ['GitHub connected once', state({ name: 'github', connected: true, connections: [conn('a')] }), { connect: null, reconnect: true, accounts: false, disconnect: true }],
    ['GitHub connected twice', state({ name: 'github', connected: true, connections: [conn('a'), conn('b')] }), { connect: null, reconnect: false, accounts: true, githubMultiple: true }],
    ['relay-managed', state({ name: 'r', backend: 'relay', connected: true, connections: [conn('a')] }), { connect: null, reconnect: false, accounts: false }],
    ['imported', state({ name: 'i', connect_flow: 'cli' }), { connect: null, refresh: true, importGuide: true }],
  ] as const)('detail buttons: %s', (_name, s, expected) => {
    expect(detailButtons(s, undefined)).toMatchObject(expected);
  });

  it('the marketplace filter: scope, category and the search over key, id, name, description and categories', () => {
    const all = [
      state({ name: 'notion', display_name: 'Notion', categories: ['Docs'], connected: true }),
      state({ name: 'linear', provider_id: 'lin-app', categories: ['Tracking'] }),
      state({ name: 'slack', description: 'Team CHAT', categories: ['Chat'] }),
    ];
    const names = (f: Parameters<typeof marketplace>[1]) => marketplace(all, f).map((s) => s.name);
    expect(names({ scope: 'discover', search: '', category: null })).toEqual(['notion', 'linear', 'slack']);
    expect(names({ scope: 'connected', search: '', category: null })).toEqual(['notion']);
    expect(names({ scope: 'discover', search: 'LIN-', category: null })).toEqual(['linear']);
    expect(names({ scope: 'discover', search: 'chat', category: null })).toEqual(['slack']);
    expect(names({ scope: 'discover', search: 'docs', category: 'Docs' })).toEqual(['notion']);
    expect(names({ scope: 'discover', search: 'docs', category: 'Chat' })).toEqual([]);
  });
});

describe('consent', () => {
  it.each([
    ['reconnect without a selection', state({ name: 'x', connected: true, connections: [conn('a')] }), true, null, { error: TEXT.selectReconnect }],
    ['reconnect', state({ name: 'x', connected: true, connections: [conn('a')] }), true, 'a', { query: { connection_id: 'a' }, pending: { kind: 'reconnect', connectionId: 'a' } }],
    ['GitHub again', state({ name: 'github', connected: true, connections: [conn('a')] }), false, null, { error: TEXT.githubConnected }],
    ['first account', state({ name: 'x' }), false, null, { query: {}, pending: { kind: 'new', before: [] } }],
    ['another account', state({ name: 'x', connected: true, connections: [conn('a')] }), false, null, { query: { new_connection: 'true' }, pending: { kind: 'new', before: ['a'] } }],
    ['relay-managed', state({ name: 'r', backend: 'relay', connections: [conn('a')] }), false, null, { query: {}, pending: { kind: 'new', before: ['a'] } }],
  ] as const)('start: %s', (_name, s, reconnect, selected, plan) => {
    expect(startPlan(s, reconnect, selected)).toEqual(plan);
  });

  const before = { kind: 'new', before: ['a'] } as const;
  it.each([
    ['one new account', state({ name: 'x', connections: [conn('a'), conn('b')] }), before, null, { id: 'b' }],
    ['two new, none selected', state({ name: 'x', connections: [conn('a'), conn('b'), conn('c')] }), before, null, { error: TEXT.multipleNew }],
    ['two new, one selected', state({ name: 'x', connections: [conn('a'), conn('b'), conn('c')] }), before, 'c', { id: 'c' }],
    ['an old account selected is ignored', state({ name: 'x', connections: [conn('a'), conn('b')] }), before, 'a', { id: 'b' }],
    ['none new', state({ name: 'x', connections: [conn('a')] }), before, null, { error: TEXT.pending }],
    ['a reconnect', state({ name: 'x', connections: [conn('a')] }), { kind: 'reconnect', connectionId: 'a' }, null, { error: TEXT.reconnectCompletion }],
    ['backend down', state({ name: 'x', backend_available: false }), before, null, { error: TEXT.unavailable }],
    ['GitHub with two', state({ name: 'github', connections: [conn('a'), conn('b')] }), before, null, { error: TEXT.githubMultipleComplete }],
    ['relay-managed', state({ name: 'r', backend: 'relay' }), before, null, { id: null }],
  ] as const)('complete: %s', (_name, s, pending, selected, target) => {
    expect(completionTarget(s, pending as never, selected)).toEqual(target);
  });

  it.each([
    [new APIError({ statusCode: 409, detail: 'Connection is not complete' }), 'complete', TEXT.pending],
    [new APIError({ statusCode: 409, detail: 'Something else' }), 'complete', 'API Error 409: Something else'],
    [new Error('boom'), 'connect', 'boom'],
    [undefined, 'complete', 'Could not finish the connection.'],
    [undefined, 'rename', 'Could not rename the account.'],
    [undefined, 'disconnect', 'Could not disconnect notion.'],
  ] as const)('failure %#', (error, action, text) => {
    expect(actionFailure(error, action, 'notion')).toBe(text);
  });

  it.each([
    [403, 'This endpoint requires integrations:read access', true],
    [403, 'Key requires\tagents.write   access.', true],
    [403, 'requires access', false],
    [403, 'Forbidden', false],
    [401, 'This endpoint requires integrations:read access', false],
  ])('missing scope: %d %j → %s', (status, detail, missing) => {
    const error = new APIError({ statusCode: status, detail });
    expect(isMissingScope(error)).toBe(missing);
    expect(loadFailure(error).text).toBe(missing ? TEXT.signInOutdated : error.message);
  });
});

describe('external pages', () => {
  it.each(['javascript:alert(1)', 'file:///etc/passwd', 'quellan://auth', ''])('%j is never opened', async (url) => {
    await expect(openExternal(url)).rejects.toThrow('Only http and https pages can be opened.');
  });
});

describe('Gmail', () => {
  it.each([
    [' Ada@Gmail.com ', 'abcd EFGH ijkl MNOP', { address: 'ada@gmail.com' }],
    ['ada@googlemail.com', 'abcdefghijklmnop', { address: 'ada@googlemail.com' }],
    ['ada', 'abcdefghijklmnop', { error: GMAIL_TEXT.noAt }],
    ['ada@company.com', 'abcdefghijklmnop', { error: GMAIL_TEXT.company }],
    ['ada@notgmail.com', 'abcdefghijklmnop', { error: GMAIL_TEXT.company }],
    ['ada@gmail.com', 'abcdefghijklmno', { error: GMAIL_TEXT.password }],
    ['ada@gmail.com', 'abcdefghijklmn0p', { error: GMAIL_TEXT.password }],
  ])('%j with %j', (address, password, result) => {
    expect(checkGmail(address, password)).toEqual(result);
  });

  it.each([
    [new APIError({ statusCode: 422, detail: 'Invalid credentials' }), 'Invalid credentials'],
    [new APIError({ statusCode: 400, detail: 'IMAP disabled' }), 'IMAP disabled'],
    [new APIError({ statusCode: 502, detail: 'upstream' }), GMAIL_TEXT.unreachable],
    [new TypeError('Failed to fetch'), GMAIL_TEXT.unreachable],
  ])('error %#', (error, text) => {
    expect(gmailFailure(error)).toBe(text);
  });
});

describe('per-agent switches', () => {
  it('connected providers except Mirel; the GitHub App as the proxy; off keys kept per device', () => {
    const states = [
      state({ name: 'github', connected: true }), state({ name: 'mirel', connected: true }),
      state({ name: 'notion', display_name: 'Notion', connected: true, description: 'Docs' }), state({ name: 'linear' }),
    ];
    expect(agentSwitches(states, ['github'])).toEqual([
      { key: 'github', title: 'GitHub App · Proxy', line: 'Off for this agent.', on: false },
      { key: 'notion', title: 'Notion', line: 'Docs', on: true },
    ]);
    expect(toggleOff(['github'], 'github', true)).toEqual([]);
    expect(toggleOff([], 'notion', false)).toEqual(['notion']);
    expect(readOff('not json')).toEqual([]);
    expect(readOff('["a",1]')).toEqual(['a']);
  });

  it.each([['  ghp_abc \n', 'ghp_abc'], ['   ', null], ['', null]])('token %j saves %j', (typed, saved) => {
    expect(tokenToSave(typed)).toBe(saved);
  });
});

describe('connector fields', () => {
  it('a mode change clears the fields it hides', () => {
    const socket = { SLACK_MODE: 'socket', SLACK_BOT_TOKEN: 'xoxb', SLACK_APP_TOKEN: 'xapp' };
    expect(visibleFields('slack', socket)).toEqual(['SLACK_MODE', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN']);
    const http = changeField('slack', socket, 'SLACK_MODE', 'http');
    expect(http).toEqual({ SLACK_MODE: 'http', SLACK_BOT_TOKEN: 'xoxb' });
    expect(visibleFields('slack', http)).toEqual(['SLACK_MODE', 'SLACK_BOT_TOKEN', 'SLACK_SIGNING_SECRET']);
    expect(visibleFields('telegram', {})).toEqual(['TELEGRAM_MODE', 'TELEGRAM_BOT_TOKEN']);
    expect(changeField('telegram', { TELEGRAM_MODE: 'webhook', TELEGRAM_WEBHOOK_URL: 'https://x/' }, 'TELEGRAM_MODE', 'polling')).toEqual({ TELEGRAM_MODE: 'polling' });
  });
});

describe('agent access against the fake backend', () => {
  const cleanups: Array<() => unknown> = [];
  afterEach(async () => {
    for (const c of cleanups.splice(0).reverse()) await c();
  });
  async function setup(init: Record<string, unknown> = {}) {
    const fake = await startFakeProductBackend();
    cleanups.push(() => fake.close());
    const store = serveAgentStore(fake, 'a1', init);
    const client = new BackendClient({ api_base: fake.agentsBase, token: 'tok' });
    const fields: FieldStore = {
      secretNames: () => agentStore.secretNames(client, 'a1'),
      secret: (k) => agentStore.secret(client, 'a1', k),
      env: () => agentStore.env(client, 'a1'),
      setSecret: (k, v) => agentStore.setSecret(client, 'a1', k, v),
      deleteSecret: (k) => agentStore.deleteSecret(client, 'a1', k),
      setEnv: (k, v) => agentStore.setEnv(client, 'a1', k, v),
      deleteEnv: (k) => agentStore.deleteEnv(client, 'a1', k),
    };
    return { fake, store, client, fields };
  }

  it('the GitHub token is stored trimmed as GH_TOKEN; an absent MCP list reads as null (shown as [])', async () => {
    const t = await setup();
    await agentStore.setSecret(t.client, 'a1', 'GH_TOKEN', tokenToSave('  ghp_secret\n')!);
    expect(t.store.secrets.get('GH_TOKEN')).toBe('ghp_secret');
    expect(await agentStore.secretNames(t.client, 'a1')).toEqual(['GH_TOKEN']);
    expect(await agentStore.secret(t.client, 'a1', 'VRELL_ADDITIONAL_MCP_SERVERS')).toBeNull();
  });

  it('a Telegram save writes secrets as secrets and the rest as env, deleting the other store; loading reads both', async () => {
    const t = await setup({ env: { TELEGRAM_BOT_TOKEN: 'old-plain' }, secrets: { TELEGRAM_MODE: 'stray' } });
    await saveConnector('telegram', { TELEGRAM_MODE: 'webhook', TELEGRAM_BOT_TOKEN: ' 123:abc ', TELEGRAM_WEBHOOK_URL: 'https://hook.example/t', TELEGRAM_WEBHOOK_SECRET: 's_1' }, t.fields);
    expect(Object.fromEntries(t.store.secrets)).toEqual({ TELEGRAM_BOT_TOKEN: '123:abc', TELEGRAM_WEBHOOK_SECRET: 's_1' });
    expect(Object.fromEntries(t.store.env)).toEqual({ TELEGRAM_MODE: 'webhook', TELEGRAM_WEBHOOK_URL: 'https://hook.example/t' });
    expect(await loadConnector('telegram', t.fields)).toEqual({
      TELEGRAM_MODE: 'webhook', TELEGRAM_BOT_TOKEN: '123:abc', TELEGRAM_WEBHOOK_URL: 'https://hook.example/t', TELEGRAM_WEBHOOK_SECRET: 's_1',
    });
    await removeConnector('telegram', t.fields);
    expect([t.store.secrets.size, t.store.env.size]).toEqual([0, 0]);
  });

  it('a 500 in the middle of a save gives the partial-update text and leaves the earlier writes', async () => {
    const t = await setup({ failOn: 'PATCH env TELEGRAM_MODE' });
    t.store.failOn = 'PATCH secrets TELEGRAM_BOT_TOKEN';
    await expect(saveConnector('telegram', { TELEGRAM_MODE: 'polling', TELEGRAM_BOT_TOKEN: 'tok' }, t.fields)).rejects.toThrow(PARTIAL_SAVE);
    expect(t.store.env.get('TELEGRAM_MODE')).toBe('polling');
    expect(t.store.writes).toEqual(['DELETE secrets TELEGRAM_MODE', 'PATCH env TELEGRAM_MODE', 'PATCH secrets TELEGRAM_BOT_TOKEN']);
  });

  it('a refused value is never written', async () => {
    const t = await setup();
    await expect(saveConnector('slack', { SLACK_MODE: 'socket', SLACK_BOT_TOKEN: 'a\nb' }, t.fields)).rejects.toThrow('SLACK_BOT_TOKEN must be a single-line string');
    expect(t.store.writes).toEqual([]);
  });

  it('the connections listing is read from the API root once', async () => {
    const t = await setup();
    t.fake.answer('/integrations/connections', { body: [{ name: 'notion', connected: true, connection: { connection_id: 'c1' } }] });
    expect((await listStates(t.client)).map((s) => [s.name, s.connection?.connection_id])).toEqual([['notion', 'c1']]);
    t.fake.answer('/integrations/connections', { status: 503, body: { detail: 'down' } });
    await expect(listStates(t.client)).rejects.toThrow('down');
    expect(t.fake.requestsTo('/integrations/connections')).toHaveLength(2);
  });
});

// The frontend in a browser and in desktop mode against the fake backend, as a new user meets it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProductBackend as startFake } from '../../../../tests/support/fake_product_backend.mjs';
import { launch, openPage, serveEvents, accountMenu } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });
let browser;
const fakes = [];
async function startFakeProductBackend() {
  const fake = await startFake();
  fakes.push(fake);
  return fake;
}
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

const agents = [
  { id: 'b', name: 'beta', state: 'RUNNING' },
  { id: 'a', name: 'Alpha', state: 'RUNNING' },
  { id: 'c', name: 'carol', state: 'STOPPED' },
];

test('a stored token gives the roster, sorted ignoring case, with its bearer', async () => {
  const fake = await startFakeProductBackend();
  fake.answer('/agents/deployments', { body: agents });
  serveEvents(fake);
  const { page, context } = await openPage(browser, fake.origin, {
    storage: { quellan_web_auth_token: 'tok1', quellan_web_api_base: fake.apiBase },
  });
  await page.getByTestId('roster').locator('button[data-agent-id]').first().waitFor();
  await fake.waitForSocket('/ws/events');
  assert.deepEqual(await page.getByTestId('roster').locator('button[data-agent-id]').allTextContents(), [' Alpha', ' beta', ' carol']);
  assert.equal(fake.requestsTo('/agents/deployments')[0].headers.authorization, 'Bearer tok1');
  await page.screenshot({ path: `${artifacts}/frontend_roster.png` });
  await context.close();
});

test('every ready events socket reads the runner list again, the first one included', async () => {
  const fake = await startFakeProductBackend();
  fake.answer('/agents/deployments', { body: agents });
  fake.answer('/agents/runners', { body: [] });
  const sockets = [];
  serveEvents(fake, (ws) => sockets.push(ws));
  const { context } = await openPage(browser, fake.origin, {
    storage: { quellan_web_auth_token: 'tok1', quellan_web_api_base: fake.apiBase },
  });
  await fake.waitForSocket('/ws/events');
  // The account menu's first read, then the one of the first ready socket.
  await fake.waitForRequests('/agents/runners', 2);
  // A socket that ends and comes back reads once more.
  sockets[0].close();
  await fake.waitForSocket('/ws/events', 1);
  await fake.waitForRequests('/agents/runners', 3);
  await context.close();
});

test('the first press on the page unlocks the audio context for read-aloud, before any voice use', async () => {
  const fake = await startFakeProductBackend();
  const { page, context } = await openPage(browser, fake.origin);
  await page.getByRole('button', { name: 'Sign in with a key' }).waitFor();
  const contexts = () => page.evaluate(() => window.__audioContexts.map((c) => c.state));
  await page.evaluate(() => {
    window.__audioContexts = [];
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(...args) {
        super(...args);
        window.__audioContexts.push(this);
      }
    };
  });
  assert.deepEqual(await contexts(), []);
  // The sign-in screen has no voice at all: the listener came with start-up.
  await page.getByText('or paste an API key').click();
  for (let i = 0; i < 50 && (await contexts())[0] !== 'running'; i++) await page.waitForTimeout(100);
  assert.deepEqual(await contexts(), ['running']);
  // Later presses make no second context.
  await page.getByText('or paste an API key').click();
  assert.deepEqual(await contexts(), ['running']);
  await context.close();
});

test('the start-up script applies the stored theme before the app runs; the page names its icons, each drawn from the app icon', async () => {
  const fake = await startFakeProductBackend();
  // Only the start-up script writes `data-start-appearance`.
  for (const [theme, scheme, look] of [['dark', 'light', 'dark'], ['light', 'dark', 'light'], ['system', 'dark', 'dark'], [null, 'light', 'light']]) {
    const { page, context } = await openPage(browser, fake.origin, {
      storage: theme ? { 'desktop-ng-theme': theme } : {}, colorScheme: scheme,
    });
    const root = await page.evaluate(() => ({ start: document.documentElement.dataset.startAppearance, scheme: document.documentElement.style.colorScheme }));
    assert.deepEqual(root, { start: look, scheme: look }, `stored ${theme}, system ${scheme}`);
    await context.close();
  }
  const { page, context } = await openPage(browser, fake.origin);
  const links = await page.evaluate(() => [...document.querySelectorAll('link[rel~=icon], link[rel=apple-touch-icon]')].map((l) => new URL(l.href).pathname));
  assert.deepEqual(links.sort(), ['/apple-touch-icon.png', '/favicon-16x16.png', '/favicon-32x32.png', '/favicon.ico', '/favicon.svg']);
  const dist = process.env.QUELLAN_FRONTEND_DIST;
  const png = (name) => {
    const bytes = readFileSync(join(dist, name));
    assert.equal(bytes.subarray(1, 4).toString(), 'PNG', name);
    return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  };
  assert.deepEqual(png('favicon-16x16.png'), [16, 16]);
  assert.deepEqual(png('favicon-32x32.png'), [32, 32]);
  assert.deepEqual(png('apple-touch-icon.png'), [180, 180]);
  // The .ico: three PNG images, 16, 32 and 48 pixels.
  const ico = readFileSync(join(dist, 'favicon.ico'));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 3]);
  const sizes = [0, 1, 2].map((i) => {
    const at = 6 + 16 * i;
    const image = ico.subarray(ico.readUInt32LE(at + 12), ico.readUInt32LE(at + 12) + ico.readUInt32LE(at + 8));
    assert.equal(image.subarray(1, 4).toString(), 'PNG');
    return [ico[at], image.readUInt32BE(16)];
  });
  assert.deepEqual(sizes, [[16, 16], [32, 32], [48, 48]]);
  assert.equal(readFileSync(join(dist, 'favicon.svg'), 'utf8'), readFileSync(new URL('../../../icons/quellan-desktop.svg', import.meta.url), 'utf8'));
  // The page asks for them from the build, not the page's fallback (the query keeps chromium's own
  // favicon request apart).
  for (const path of links) {
    const answer = await page.evaluate(async (p) => { const r = await fetch(`${p}?probe`); return r.headers.get('content-type'); }, path);
    assert.notEqual(answer, 'text/html', path);
  }
  await context.close();
});

test('without a credential, and with a JWT about to expire, the sign-in screen shows', async () => {
  const fake = await startFakeProductBackend();
  const soon = `h.${Buffer.from(JSON.stringify({ exp: Math.floor(Date.now() / 1000) + 30 })).toString('base64url')}.s`;
  for (const storage of [{}, { quellan_web_auth_token: soon, quellan_web_api_base: fake.apiBase }]) {
    const { page, context } = await openPage(browser, fake.origin, { storage });
    await page.getByText('Sign in with your Quellan account to see your agents.').waitFor();
    await page.getByText('Browser sign-in is not configured for this deployment.').waitFor();
    await context.close();
  }
  assert.equal(fake.requestsTo('/agents/deployments').length, 0);
});

test('a 401 roster shows the expired screen and removes the web token', async () => {
  const fake = await startFakeProductBackend();
  fake.answer('/agents/deployments', { status: 401, body: { detail: 'bad key' } });
  const { page, context } = await openPage(browser, fake.origin, {
    storage: { quellan_web_auth_token: 'tok1', quellan_web_api_base: fake.apiBase },
  });
  const cleared = page.evaluate(() => new Promise((r) => window.addEventListener('quellan:web-auth-cleared', () => r(true))));
  await page.getByText('That API key was rejected or no longer has the permissions this app needs. Sign in again to mint a new key.').waitFor();
  assert.equal(await cleared.catch(() => true), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('quellan_web_auth_token')), null);
  await context.close();
});

test('a 503 roster says the backend errored', async () => {
  const fake = await startFakeProductBackend();
  fake.answer('/agents/deployments', { status: 503, body: { detail: 'down' } });
  const { page, context } = await openPage(browser, fake.origin, {
    storage: { quellan_web_auth_token: 'tok1', quellan_web_api_base: fake.apiBase },
  });
  await page.getByText('Our backend errored').first().waitFor();
  await context.close();
});

test('the Slack return page shows its text and makes no request', async () => {
  const fake = await startFakeProductBackend();
  const { page, context } = await openPage(browser, fake.origin, {
    path: '/integrations/slack-connected?installed=1',
    storage: { quellan_web_auth_token: 'tok1', quellan_web_api_base: fake.apiBase },
  });
  await page.getByText('Slack connected').waitFor();
  await page.getByText('You can close this tab and return to the app.').waitFor();
  assert.equal(fake.requests.length, 0);
  await context.close();
});

test('desktop mode: a pasted key goes to save_api_key {key}, then the credentials are read again', async () => {
  const fake = await startFakeProductBackend();
  fake.answer('/agents/deployments', { body: agents });
  const missing = { __error: 'no Quellan credential found; set VRELL_AGENTS_API_BASE or VRELL_API_KEY, run `vrell configure`, or run `vrell agent login`'.replace('VRELL_AGENTS_API_BASE', 'VRELL_AGENTS_API_KEY') };
  const { page, context } = await openPage(browser, fake.origin, {
    standIn: {
      acp_credentials: [missing, { api_base: fake.apiBase, token: 'k1' }],
      'plugin:deep-link|get_current': null,
      runner_status: { enabled: false, preference_enabled: false, state: 'stopped' },
      save_api_key: { signed_in: true, api_base: fake.apiBase },
    },
  });
  await page.getByText('Sign in with your Quellan account to see your agents.').waitFor();
  await page.getByLabel('API key').fill('k1');
  await page.getByRole('button', { name: 'Sign in with a key' }).click();
  await page.getByTestId('roster').locator('button[data-agent-id]').first().waitFor();
  const calls = await page.evaluate(() => window.__calls.filter((c) => !c.cmd.startsWith('listen:')).map((c) => [c.cmd, c.keys.join(',')]));
  // The update check the workspace makes for its banner is not part of signing in.
  const updates = ['plugin:deep-link|get_current', 'is_auto_update_supported', 'plugin:app|version', 'get_network_settings', 'plugin:updater|check'];
  assert.deepEqual(calls.filter(([c]) => !updates.includes(c)),
    [['acp_credentials', ''], ['runner_status', ''], ['save_api_key', 'key'], ['acp_credentials', '']]);
  assert.equal(fake.requestsTo('/agents/deployments')[0].headers.authorization, 'Bearer k1');
  await context.close();
});

test('desktop mode: sign-out with the runner on disables it first and closes the pooled ACP sockets; a disable still stopping refuses', async () => {
  for (const [disable, expectLogout] of [[{ enabled: false, state: 'stopped', error: null }, true], [{ enabled: false, state: 'stopping', error: null }, false]]) {
    const fake = await startFakeProductBackend();
    fake.answer('/agents/deployments', { body: [{ id: 'a', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
    fake.socket('/ws/acp', (ws) => ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.method === 'initialize') ws.send(JSON.stringify({ jsonrpc: '2.0', id: m.id, result: {} }));
    }));
    const { page, context } = await openPage(browser, fake.origin, {
      standIn: {
        acp_credentials: { api_base: fake.apiBase, token: 'k1' },
        runner_status: { enabled: true, preference_enabled: true, state: 'running' },
        runner_disable: disable,
        logout: null,
        'plugin:app|version': '9.9.9',
        'plugin:deep-link|get_current': null,
      },
    });
    const acp = await fake.waitForSocket('/ws/acp');
    assert.deepEqual(acp.query, { agent_id: 'a', token: 'k1' });
    const closed = new Promise((resolve) => acp.ws ? acp.ws.on('close', resolve) : resolve());
    await accountMenu(page, 'Sign out');
    if (expectLogout) {
      await page.getByText("You're signed out. Sign in again to continue.").waitFor();
      await closed;
    } else {
      await page.getByText('Disable the local runner before changing accounts; shutdown is not confirmed.').waitFor();
      assert.deepEqual(await page.getByTestId('roster').locator('button[data-agent-id]').allTextContents(), [' Alpha']);
    }
    const calls = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => ['runner_status', 'runner_disable', 'logout'].includes(c)));
    assert.deepEqual(calls, expectLogout ? ['runner_status', 'runner_disable', 'logout'] : ['runner_status', 'runner_disable']);
    await context.close();
  }
});

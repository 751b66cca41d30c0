// Desktop mode with a stand-in IPC object: sign-in links, the local runner, the network editors,
// update states and the menu's Settings event.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend as startFake } from '../../../../tests/support/fake_product_backend.mjs';
import { mkdirSync } from 'node:fs';
import { launch, openPage, accountMenu } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });

let browser;
const fakes = [];
async function fakeBackend() {
  const fake = await startFake();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a', name: 'Alpha', state: 'RUNNING' }] });
  return fake;
}
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

const missing = { __error: 'no Quellan credential found; set VRELL_AGENTS_API_KEY or VRELL_API_KEY, run `vrell configure`, or run `vrell agent login`' };
const stopped = { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null };
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.cmd === n).map((c) => c.args), name);

test('sign-in links: only a well-formed return is exchanged, and a token arriving both ways once', async () => {
  const fake = await fakeBackend();
  const { page, context } = await openPage(browser, fake.origin, {
    standIn: {
      acp_credentials: [missing, { api_base: fake.apiBase, token: 'k1' }],
      'plugin:deep-link|get_current': null,
      runner_status: stopped,
      mint_api_key: null,
    },
  });
  await page.getByRole('button', { name: 'Sign in with your browser' }).and(page.locator(':enabled')).waitFor();
  const ignored = [
    'quellan://auth#token=a&token=b', 'quellan://auth/?x=1#token=a', 'quellan://auth/x#token=a', 'quellan://settings#token=a',
    'quellan://auth#token=', 'quellan://auth', 'https://auth#token=a',
  ];
  await page.evaluate((urls) => window.__fire('deep-link://new-url', urls), ignored);
  await page.waitForTimeout(200);
  assert.deepEqual(await calls(page, 'mint_api_key'), []);
  await page.evaluate(() => {
    window.__fire('auth-token', 'a+b');
    window.__fire('deep-link://new-url', ['quellan://auth/#state=1&token=a%2Bb']);
  });
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  assert.deepEqual(await calls(page, 'mint_api_key'), [{ sessionToken: 'a+b' }]);
  await context.close();
});

test('a launch link is read once both listeners are in place and exchanged once', async () => {
  const fake = await fakeBackend();
  const { page, context } = await openPage(browser, fake.origin, {
    standIn: {
      acp_credentials: [missing, { api_base: fake.apiBase, token: 'k1' }],
      'plugin:deep-link|get_current': [['quellan://auth#token=L']],
      runner_status: stopped,
      mint_api_key: null,
    },
  });
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  assert.deepEqual(await calls(page, 'mint_api_key'), [{ sessionToken: 'L' }]);
  const order = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => ['listen:deep-link://new-url', 'listen:auth-token', 'plugin:deep-link|get_current'].includes(c)));
  assert.deepEqual(order, ['listen:deep-link://new-url', 'listen:auth-token', 'plugin:deep-link|get_current']);
  await context.close();
});

test('browser sign-in opens the console login page of the current backend', async () => {
  const fake = await fakeBackend();
  const { page, context } = await openPage(browser, fake.origin, {
    standIn: {
      acp_credentials: missing, 'plugin:deep-link|get_current': null,
      auth_status: { signed_in: false, api_base: 'https://api.example.test/api' }, start_login: null,
    },
  });
  const button = page.getByRole('button', { name: 'Sign in with your browser' });
  await button.and(page.locator(':enabled')).waitFor();
  await button.click();
  await page.getByText('Finish signing in in the browser window that just opened', { exact: false }).waitFor();
  assert.deepEqual(await calls(page, 'start_login'), [{ page: 'https://console.example.test/app-login' }]);
  await context.close();
});

async function runnerPage(fake, table) {
  const { page, context } = await openPage(browser, fake.origin, {
    clock: true,
    standIn: { acp_credentials: { api_base: fake.apiBase, token: 'k1' }, 'plugin:deep-link|get_current': null, ...table },
  });
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  await page.getByRole('button', { name: 'Runners' }).click();
  await page.getByRole('button', { name: 'Local runner settings' }).click();
  await page.getByTestId('runner-state').filter({ hasText: 'stopped' }).waitFor();
  return { page, context };
}

test('runner enable: the control URL, a status poll every 100 ms, and 60 s of starting', async () => {
  const fake = await fakeBackend();
  const starting = { ...stopped, enabled: true, preference_enabled: true, state: 'starting' };
  const { page, context } = await runnerPage(fake, {
    runner_status: [stopped, stopped, starting],
    runner_prepare: { runner_id: 'r1', name: 'this computer', tags: [], version: '1', platform: 'linux' },
    runner_enable: starting,
  });
  await page.getByRole('switch', { name: 'Local runner' }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'runner_enable'));
  const [enable] = await calls(page, 'runner_enable');
  assert.deepEqual(enable, { mode: 'native', controlUrl: `ws://127.0.0.1:${fake.port}/ws/runners?token=k1` });
  assert.deepEqual(await calls(page, 'runner_prepare'), [{ mode: 'native' }]);
  const before = (await calls(page, 'runner_status')).length;
  for (let i = 0; i < 10; i++) {
    await page.clock.runFor(100);
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'runner_status').length >= n, before + i + 1);
  }
  assert.equal((await calls(page, 'runner_status')).length, before + 10);
  await page.clock.runFor(60_000);
  await page.getByText('Runner startup is not yet confirmed. Refresh status or disable before retrying.').waitFor();
  await context.close();
});

test('runner enable: a runner still stopping is refused before runner_prepare', async () => {
  const fake = await fakeBackend();
  const { page, context } = await runnerPage(fake, {
    runner_status: [stopped, { ...stopped, state: 'stopping' }],
    runner_prepare: {},
  });
  // A device without WSL2 offers no choice of mode.
  assert.equal(await page.getByText('Execution mode').count(), 0);
  await page.getByRole('switch', { name: 'Local runner' }).click();
  await page.getByText('Disable the existing local runner before enabling it with a new connection or distribution.').waitFor();
  assert.deepEqual(await calls(page, 'runner_prepare'), []);
  await context.close();
});

test('runner enable with WSL2 offered: the mode and a distribution are chosen, then reach prepare and enable', async () => {
  const fake = await fakeBackend();
  const offered = { ...stopped, modes: ['native', 'wsl2'], distributions: [{ name: 'Ubuntu', version: '2' }, { name: 'Debian', version: '2' }] };
  const running = { ...offered, enabled: true, preference_enabled: true, state: 'running', mode: 'wsl2', selected_distribution: 'Debian', runner_id: 'r1' };
  const { page, context } = await runnerPage(fake, {
    runner_status: [offered, offered, running],
    runner_prepare: { runner_id: 'r1', name: 'this computer', tags: [], version: '1', platform: 'windows' },
    runner_enable: running,
  });
  const dialog = page.getByRole('dialog');
  const modes = dialog.getByRole('radiogroup', { name: 'Execution mode' });
  assert.equal(await modes.getByRole('radio', { name: 'Native' }).isChecked(), true);
  assert.equal(await dialog.getByText('WSL2 distribution').count(), 0);
  await modes.getByRole('radio', { name: 'WSL2' }).click();
  const choose = dialog.getByRole('combobox', { name: 'WSL2 distribution' });
  assert.equal(await choose.innerText(), 'Choose a distribution');
  // WSL2 with no distribution chosen cannot be turned on.
  const toggle = page.getByRole('switch', { name: 'Local runner' });
  assert.equal(await toggle.isDisabled(), true);
  await page.screenshot({ path: `${artifacts}/frontend_runner_wsl2.png` });
  await choose.click();
  await page.getByRole('option', { name: 'Debian · WSL 2' }).click();
  await toggle.click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'runner_enable'));
  assert.deepEqual(await calls(page, 'runner_prepare'), [{ mode: 'wsl2', distribution: 'Debian' }]);
  const [enable] = await calls(page, 'runner_enable');
  assert.deepEqual(enable, { mode: 'wsl2', distribution: 'Debian', controlUrl: `ws://127.0.0.1:${fake.port}/ws/runners?token=k1` });
  await page.getByTestId('runner-state').filter({ hasText: 'running' }).waitFor();
  // On, the mode is fixed until the runner is off again.
  assert.equal(await modes.getByRole('radio', { name: 'Native' }).isDisabled(), true);
  await context.close();
});

async function settingsPage(fake, table, section) {
  const { page, context } = await openPage(browser, fake.origin, {
    standIn: { acp_credentials: { api_base: fake.apiBase, token: 'k1' }, 'plugin:deep-link|get_current': null, ...table },
  });
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  await accountMenu(page, 'Settings');
  await page.getByRole('tab', { name: section }).click();
  return { page, context };
}

test('the proxy editors send exact settings', async () => {
  const fake = await fakeBackend();
  const system = { mode: 'system', proxy_url: null, no_proxy: null };
  const custom = { mode: 'custom', proxy_url: 'http://proxy.lan:8080', no_proxy: null };
  const { page, context } = await settingsPage(fake, {
    get_network_settings: { saved: system, active: system, restart_required: false, error: null, supported: true },
    auth_status: { signed_in: true, api_base: fake.apiBase },
    save_network_settings: [
      { saved: custom, active: system, restart_required: true, error: null, supported: true },
      { saved: { ...custom, no_proxy: 'localhost,.lan' }, active: system, restart_required: true, error: null, supported: true },
    ],
  }, 'Network');
  await page.getByRole('button', { name: 'Change HTTP proxy' }).click();
  await page.getByPlaceholder('http://host:port — empty uses the system default').fill('http://h:80');
  await page.keyboard.press('Enter');
  await page.getByText('This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080).').waitFor();
  await page.getByPlaceholder('http://host:port — empty uses the system default').fill('proxy.lan:8080');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Restart app' }).waitFor();
  await page.getByRole('button', { name: 'Change no-proxy list' }).click();
  await page.getByPlaceholder('localhost,127.0.0.1,.internal.lan — empty means no bypass').fill(' localhost , .lan ');
  await page.keyboard.press('Enter');
  await page.getByText('localhost,.lan').waitFor();
  assert.deepEqual(await calls(page, 'save_network_settings'), [
    { settings: custom },
    { settings: { ...custom, no_proxy: 'localhost,.lan' } },
  ]);
  await context.close();
});

test('each update state shows its text', async () => {
  const rows = [
    [{ is_auto_update_supported: false }, "This install can't update itself. Download the latest release to get the newest version."],
    [{ 'plugin:updater|check': null }, "You're up to date."],
    [{ 'plugin:updater|check': { version: '1.2.3', body: 'Fixes', rid: 7 } }, 'Quellan 1.2.3 is available'],
    [{ 'plugin:updater|check': { __error: 'plugin updater not found' } }, "Automatic updates aren't included in this build. Download the latest release to get the newest version."],
    [{ 'plugin:updater|check': { __error: 'boom' } }, "You're up to date."],
  ];
  const fake = await fakeBackend();
  for (const [table, text] of rows) {
    const { page, context } = await settingsPage(fake, {
      is_auto_update_supported: true,
      get_network_settings: { saved: { mode: 'custom', proxy_url: 'http://p:3128', no_proxy: null }, active: { mode: 'custom', proxy_url: 'http://p:3128', no_proxy: null }, restart_required: false, error: null, supported: true },
      ...table,
    }, 'Updates');
    await page.getByTestId('update-text').filter({ hasText: text }).waitFor();
    if (table['plugin:updater|check']?.__error === 'boom') {
      await page.getByRole('button', { name: 'Check again' }).click();
      await page.getByTestId('update-text').filter({ hasText: 'Update check failed: boom' }).waitFor();
    }
    if ('plugin:updater|check' in table) assert.deepEqual((await calls(page, 'plugin:updater|check'))[0], { proxy: 'http://p:3128' });
    await context.close();
  }
});

test('"menu:open-settings" opens General only after sign-in', async () => {
  const fake = await fakeBackend();
  const { page, context } = await openPage(browser, fake.origin, {
    standIn: { acp_credentials: [missing, { api_base: fake.apiBase, token: 'k1' }], 'plugin:deep-link|get_current': null, runner_status: stopped, save_api_key: {} },
  });
  await page.getByText('Sign in with your Quellan account to see your agents.').waitFor();
  await page.evaluate(() => window.__fire('menu:open-settings', null));
  await page.waitForTimeout(200);
  assert.equal(await page.getByRole('dialog', { name: 'Settings' }).count(), 0);
  await page.getByLabel('API key').fill('k1');
  await page.getByRole('button', { name: 'Sign in with a key' }).click();
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  await page.evaluate(() => window.__fire('menu:open-settings', null));
  await page.getByRole('dialog', { name: 'Settings' }).getByRole('heading', { name: 'General' }).waitFor();
  await context.close();
});

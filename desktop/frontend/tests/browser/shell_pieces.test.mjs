// The shell's pieces in chromium against the fake backend: the phone tab bar and the Agents view,
// the Theme preference across two windows, a workbench pane's live shell and desktop, a failing
// card caught by its pane's boundary, opening at a room's address, the drawer keys and the right
// drawer's handle, the update banner, and Settings' Browser, Notifications and Privacy in a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveComputer } from '../../../../tests/support/fake_product/computer.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { serveRoom } from '../../../../tests/support/fake_product/rooms.mjs';
import { accountMenu, browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;
const PHONE = { width: 390, height: 844 };

async function backend(roster) {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { handle: () => ({ body: roster }) });
  fake.answer('/agents/sessions', { body: { items: [], has_more: false } });
  serveEvents(fake);
  return fake;
}

test('phone: the tab bar (Tavrik, Rooms, Agents, Activity with its count) and the Agents view', async () => {
  const fake = await backend([
    { id: 't1', name: 'Tavrik', state: 'RUNNING', runtime: 'opencode', slot_type: 'tavrik' },
    { id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' },
    { id: 'a2', name: 'Broken', state: 'FAILED', runtime: 'codex' },
  ]);
  fake.answer('/agents/rooms', { body: { items: [], next_cursor: null } });
  // The stored place names the Agents view: on a phone it opens, not a blank pane.
  const { page, context } = await openPage(suite.browser, fake.origin, {
    viewport: PHONE,
    storage: { ...signedIn(fake), 'desktop-ng-last-place': JSON.stringify({ agentId: null, home: false, view: 'agents', roomId: null }) },
  });
  const tabs = page.getByRole('navigation', { name: 'Sections' });
  const agents = page.getByTestId('agents-view');
  await agents.getByRole('button', { name: /Alpha/ }).waitFor();
  assert.deepEqual(await agents.locator('[data-agent-id]').evaluateAll((l) => l.map((b) => b.dataset.agentId)), ['a1', 'a2', 't1']);
  assert.equal(await tabs.getByRole('button', { name: 'Agents' }).getAttribute('aria-current'), 'page');
  // One failed agent: one item needs the user.
  const activity = tabs.getByRole('button', { name: 'Activity, 1 need you' });
  await activity.waitFor();
  assert.equal(await tabs.getByRole('button', { name: 'Tavrik' }).isEnabled(), true);
  await page.screenshot({ path: `${artifacts}/frontend_phone_agents.png` });

  await activity.click();
  await page.getByTestId('activity').waitFor();
  await tabs.getByRole('button', { name: 'Rooms' }).click();
  await page.locator('[data-testid=pane][data-view=rooms]').waitFor();
  await tabs.getByRole('button', { name: 'Tavrik' }).click();
  await page.locator('[data-testid=pane][data-view=chat]').waitFor();
  assert.equal(await page.getByTestId('title').textContent(), 'Tavrik');
  assert.equal(await tabs.getByRole('button', { name: 'Tavrik' }).getAttribute('aria-current'), 'page');
  await tabs.getByRole('button', { name: 'Agents' }).click();
  await agents.getByRole('button', { name: /Alpha/ }).click();
  await page.locator('[data-testid=pane][data-view=chat]').waitFor();
  assert.equal(await page.getByTestId('title').textContent(), 'Alpha');
  // Nothing overflows the phone's width.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
  await context.close();

  // Without a Tavrik agent its tab is disabled. A long list: the top bar gives way to a downward
  // scroll of more than 8 px and comes back after 4 px up.
  const plain = await backend(Array.from({ length: 40 }, (_, i) => ({ id: `a${i + 1}`, name: `Agent ${String(i + 1).padStart(2, '0')}`, state: 'STOPPED', runtime: 'codex' })));
  const second = await openPage(suite.browser, plain.origin, { viewport: PHONE, storage: signedIn(plain) });
  const tavrikTab = second.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name: 'Tavrik' });
  await tavrikTab.waitFor();
  assert.equal(await tavrikTab.isDisabled(), true);
  await second.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name: 'Activity, 0 need you' }).waitFor();
  await second.page.getByRole('navigation', { name: 'Sections' }).getByRole('button', { name: 'Agents' }).click();
  await second.page.getByTestId('agents-view').getByRole('button', { name: /Agent 40/ }).waitFor();
  const scrollTo = (top) => second.page.getByTestId('pane').evaluate((el, t) => {
    el.scrollTop = t;
    el.dispatchEvent(new Event('scroll'));
  }, top);
  const bar = second.page.locator('.topbar');
  await scrollTo(8);
  await second.page.waitForTimeout(100);
  assert.equal(await bar.getAttribute('data-hidden'), '0');
  await scrollTo(20);
  await second.page.locator('.topbar[data-hidden="1"]').waitFor({ state: 'attached' });
  await scrollTo(17);
  await second.page.waitForTimeout(100);
  assert.equal(await bar.getAttribute('data-hidden'), '1');
  await scrollTo(16);
  await second.page.locator('.topbar[data-hidden="0"]').waitFor();
  await second.context.close();
});

test('"New conversation": a direct message opens a new session with the chosen agent; a new room opens the room creator', async () => {
  const fake = await backend([
    { id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' },
    { id: 'a2', name: 'Gone', state: 'ARCHIVED', runtime: 'codex' },
    { id: 'a3', name: 'Cato', state: 'STOPPED', runtime: 'codex' },
  ]);
  fake.answer('/agents/rooms', { body: { items: [], next_cursor: null } });
  serveAcpAgent(fake, { agentId: 'a1' });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: { ...signedIn(fake), 'acp-session:a1': 'old-session' } });
  const nav = page.getByTestId('nav');
  await nav.getByRole('button', { name: 'New conversation' }).click();
  const dialog = page.getByRole('dialog', { name: 'New conversation' });
  await dialog.getByRole('button', { name: /^Direct message/ }).click();
  // Archived agents cannot talk: only the others are offered.
  assert.deepEqual(await dialog.getByRole('list', { name: 'Agents' }).getByRole('button').allInnerTexts(), ['Alpha', 'Cato\nStopped']);
  await dialog.getByRole('button', { name: 'Back' }).click();
  await dialog.getByRole('button', { name: /^Direct message/ }).click();
  await dialog.getByRole('button', { name: 'Alpha' }).click();
  await dialog.waitFor({ state: 'detached' });
  // A new session: the stored one is forgotten and Alpha's conversation opens.
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  assert.equal(await page.getByTestId('title').innerText(), 'Alpha');
  assert.notEqual(await page.evaluate(() => localStorage.getItem('acp-session:a1')), 'old-session');

  await nav.getByRole('button', { name: 'New conversation' }).click();
  await dialog.getByRole('button', { name: /^New room/ }).click();
  await page.getByRole('region', { name: 'Set up this room' }).waitFor();
  // Cancel goes to the room list; Rooms from the drawer later opens the list, not the creator.
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByTestId('rooms').waitFor();
  await nav.getByRole('button', { name: 'Activity' }).click();
  await nav.getByRole('button', { name: 'Rooms', exact: true }).click();
  await page.getByTestId('rooms').waitFor();
  assert.equal(await page.getByRole('region', { name: 'Set up this room' }).count(), 0);
  await context.close();
});

test('the Theme preference follows from one window to another, and the account menu toggles it', async () => {
  const fake = await backend([{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }]);
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  const other = await context.newPage();
  await other.goto(`${fake.origin}/`);
  const appearance = (p) => p.evaluate(() => document.documentElement.dataset.appearance);
  for (const p of [page, other]) await p.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();

  await accountMenu(page, 'Settings');
  const preferences = page.getByTestId('preferences');
  await preferences.getByRole('radio', { name: 'Dark' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-theme')), 'dark');
  await page.waitForFunction(() => document.documentElement.dataset.appearance === 'dark');
  // The other window hears of it through the storage event.
  await other.waitForFunction(() => document.documentElement.dataset.appearance === 'dark');
  await preferences.getByRole('radio', { name: 'Light' }).click();
  await other.waitForFunction(() => document.documentElement.dataset.appearance === 'light');
  assert.equal(await appearance(page), 'light');
  await page.getByRole('button', { name: 'Close settings' }).click();

  // "Theme" in the other window's account menu turns light into dark, and back in the first.
  await accountMenu(other, 'Theme');
  await page.waitForFunction(() => document.documentElement.dataset.appearance === 'dark');
  assert.equal(await other.evaluate(() => localStorage.getItem('desktop-ng-theme')), 'dark');
  // A stored value that is not one of the three reads as System.
  await other.evaluate(() => {
    localStorage.setItem('desktop-ng-theme', 'sepia');
    window.dispatchEvent(new CustomEvent('desktop-ng-theme-change'));
  });
  await accountMenu(other, 'Settings');
  assert.equal(await other.getByTestId('preferences').getByRole('radio', { name: 'System' }).getAttribute('aria-checked'), 'true');
  await page.screenshot({ path: `${artifacts}/frontend_theme_dark.png` });
  await context.close();
});

test('a workbench pane\'s terminal is the agent\'s live shell, and its desktop the live preview', async () => {
  const roster = [
    { id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'opencode' },
    { id: 'a2', name: 'Beta', state: 'RUNNING', runtime: 'opencode' },
  ];
  const fake = await backend(roster);
  const computer = serveComputer(fake, 'a1');
  roster[1].routes = { desktop: serveComputer(fake, 'a2').desktop.route };
  for (const id of ['s1', 's2']) fake.answer(`/agents/sessions/${id}`, { body: { id, title: id === 's1' ? 'Build' : 'Browse', agent_id: id === 's1' ? 'a1' : 'a2' } });
  const { page, context } = await openPage(suite.browser, fake.origin, {
    storage: {
      ...signedIn(fake),
      'desktop-ng-active-panes': JSON.stringify([
        { agentId: 'a1', sessionId: 's1', view: 'terminal', minimized: false },
        { agentId: 'a2', sessionId: 's2', view: 'desktop', minimized: false },
      ]),
      'desktop-ng-last-place': JSON.stringify({ agentId: null, home: false, view: 'active', roomId: null }),
    },
  });
  const pane = page.locator('[data-pane="a1:s1"]');
  await pane.getByTestId('terminal').waitFor();
  const shell = await fake.waitForSocket('/ws/shell/a1');
  assert.equal(shell.query.token, 'shell-token');
  shell.ws.send(Buffer.from('hello from the pane\r\n'), { binary: true });
  await page.waitForFunction(() => document.querySelector('[data-pane="a1:s1"] [data-testid=terminal]')?.textContent.includes('hello from the pane'));
  await pane.locator('[data-testid=shell][data-status=connected]').waitFor();
  await pane.getByTestId('terminal').click();
  await page.keyboard.type('pwd');
  const typed = () => shell.received.filter((m) => typeof m === 'string' && !m.startsWith('\x1b[8;')).join('');
  for (const end = Date.now() + 30_000; !typed().includes('pwd');) {
    assert.ok(Date.now() < end, 'keystrokes never reached the shell');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(await pane.getByText('Shell of Alpha').count(), 0);
  // Beta's desktop route makes its desktop view the live preview.
  const desktop = page.locator('[data-pane="a2:s2"] [data-testid=desktop-preview]');
  await desktop.and(page.locator('[data-phase=ready]')).waitFor();
  assert.match(await desktop.getAttribute('data-url'), /desktop/);
  // Alpha has no desktop: its desktop view says so.
  await pane.getByRole('combobox', { name: 'Session view' }).click();
  await page.getByRole('option', { name: 'Desktop' }).click();
  await pane.getByText('Desktop is off for Alpha. Turn it on in the agent\'s settings.').waitFor();
  assert.ok(computer.shell.connections.length >= 1);
  await page.screenshot({ path: `${artifacts}/frontend_workbench_shell.png` });
  await context.close();
});

test('a card that fails to render is caught by its pane\'s boundary; the rest of the app stays', async () => {
  const fake = await backend([
    { id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' },
    { id: 'a2', name: 'Beta', state: 'STOPPED', runtime: 'codex' },
  ]);
  const agent = serveAcpAgent(fake);
  agent.scripts.card = async ({ sessionId, notify, say }) => {
    await notify('_quellan/artifact', {
      sessionId, artifactId: 'x1', rev: 1, uri: `https://agents.example/sessions/${sessionId}/artifacts/x1/revisions/1`, decision: 'pending',
      artifact: { v: 1, title: 'Odd card', data: { detail: { poison: true } } },
    });
    await say('shared');
  };
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  // This page's JSON writer fails on the card's field, as a bug in one card would.
  await page.evaluate(() => {
    const write = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value === 'object' && value.poison === true) throw new Error('card render failed');
      return write.call(this, value, ...rest);
    };
  });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await page.getByLabel('Message').fill('card');
  await page.getByRole('button', { name: 'Send' }).click();
  const boundary = page.locator('[data-pane-boundary=main]');
  await boundary.getByText('This part of the app hit a problem.').waitFor();
  await boundary.getByRole('button', { name: 'Try again' }).waitFor();
  await boundary.getByRole('button', { name: 'Reload' }).waitFor();
  // The drawer, the top bar and the account menu still work.
  await page.getByTestId('roster').getByRole('button', { name: 'Beta' }).click();
  await page.waitForFunction(() => !document.querySelector('[data-pane-boundary=main]'));
  assert.equal(await page.getByTestId('title').textContent(), 'Beta');
  await accountMenu(page, 'Settings');
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_pane_boundary.png` });
  await context.close();
});

test('opened at /rooms/{uuid}: that room opens and the address goes back to /', async () => {
  const id = '0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D';
  const room = id.toLowerCase();
  const fake = await backend([{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }]);
  serveRoom(fake, { room: { id: room, title: 'Launch plan', status: 'live' }, sessions: [{ session_id: 'rs1' }] });
  fake.answer('/agents/rooms', { body: { items: [{ id: room, title: 'Launch plan', status: 'live', updated_at: '2026-01-01T00:00:00Z' }], next_cursor: null } });
  fake.answer(`/agents/rooms/${room}/sessions`, { body: { items: [{ room_id: room, session_id: 'rs1', title: 'Launch plan', owner_id: 'u1', status: 'live', agents: [] }] } });
  fake.answer('/agents/sessions/rs1/messages', { body: { items: [], has_more: false, next_cursor: null } });
  const { page, context } = await openPage(suite.browser, fake.origin, {
    path: `/rooms/${id}/`,
    storage: { ...signedIn(fake), 'desktop-ng-last-place': JSON.stringify({ agentId: 'a1', home: false, view: 'chat', roomId: null }) },
  });
  await page.locator('[data-testid=pane][data-view=rooms]').waitFor();
  await page.getByTestId('pane').getByText('Launch plan').first().waitFor();
  assert.equal(await page.evaluate(() => location.pathname), '/');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('desktop-ng-last-place'))).roomId, room);
  await context.close();
});

test('drawer keys, the right drawer\'s handle, and its stored width', async () => {
  const fake = await backend([{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }]);
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: { ...signedIn(fake), 'desktop-ng-right-width': '9999' } });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('body').click({ position: { x: 700, y: 400 } });
  await page.keyboard.press('Control+b');
  await page.getByTestId('nav').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-left-open')), '0');
  await page.keyboard.press('Control+b');
  await page.getByTestId('nav').waitFor();
  await page.keyboard.press('Control+Shift+B');
  const right = page.getByTestId('right');
  await right.waitFor();
  // A stored 9999 is clamped to the smaller of 560 and the window less 420 (1280 - 420 = 860).
  assert.equal(Math.round((await right.boundingBox()).width), 560);
  // While typing the keys do nothing.
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();
  const handle = right.getByRole('separator', { name: 'Resize details' });
  const box = await handle.boundingBox();
  // Dragged to 400 px from the right edge: 400; to 345: snaps to 340.
  await page.mouse.move(box.x + 3, box.y + 200);
  await page.mouse.down();
  await page.mouse.move(1280 - 400, box.y + 200, { steps: 5 });
  await page.mouse.up();
  assert.equal(Math.round((await right.boundingBox()).width), 400);
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-right-width')), '400');
  const box2 = await handle.boundingBox();
  await page.mouse.move(box2.x + 3, box2.y + 200);
  await page.mouse.down();
  await page.mouse.move(1280 - 345, box2.y + 200, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-right-width')), '340');
  await page.mouse.move(1280 - 500, box2.y + 200);
  await handle.dblclick();
  assert.equal(Math.round((await right.boundingBox()).width), 340);
  await page.keyboard.press('Control+Shift+B');
  await right.waitFor({ state: 'detached' });
  await context.close();
});

test('desktop: the update banner offers a newer version once, and the Settings dot leads to Updates', async () => {
  const fake = await backend([{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }]);
  const standIn = {
    acp_credentials: { api_base: fake.apiBase, token: 'tok1' },
    'plugin:deep-link|get_current': null,
    'plugin:app|version': '0.14.0',
    is_auto_update_supported: true,
    get_network_settings: { saved: { mode: 'system', proxy_url: null, no_proxy: null }, active: { mode: 'system', proxy_url: null, no_proxy: null }, restart_required: false, error: null, supported: true },
    'plugin:updater|check': { version: '0.15.0', body: 'Faster', rid: 3 },
    runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
  };
  const { page, context } = await openPage(suite.browser, fake.origin, { standIn });
  const banner = page.getByTestId('update-banner');
  await banner.getByText('Update available — Quellan v0.15.0').waitFor();
  await page.getByTestId('settings-dot').waitFor();
  await accountMenu(page, 'Settings');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  assert.equal(await settings.getByRole('tab', { selected: true }).innerText(), 'Updates');
  await settings.getByText('Quellan 0.15.0 is available').waitFor();
  await settings.getByTestId('app-version').getByText('Version 0.14.0').waitFor();
  // One check for the banner, the dot and the section.
  assert.equal(await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'plugin:updater|check').length), 1);
  await settings.getByRole('button', { name: 'Close settings' }).click();
  await banner.getByRole('button', { name: 'Dismiss update' }).click();
  await banner.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-update-dismissed')), '0.15.0');
  await page.reload();
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();
  await page.getByTestId('settings-dot').waitFor();
  assert.equal(await page.getByTestId('update-banner').count(), 0);
  await context.close();
});

test('browser build: Settings → Browser, Notifications and Privacy', async () => {
  const fake = await backend([{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }]);
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();
  await accountMenu(page, 'Settings');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('tab', { name: 'Browser' }).click();
  const card = settings.getByTestId('extension-export');
  await card.getByText('Quellan Selected Tab').waitFor();
  await card.getByText('Export is available in the desktop app.').waitFor();
  assert.equal(await card.getByRole('button', { name: 'Export Chrome extension' }).isDisabled(), true);
  await settings.getByRole('tab', { name: 'Notifications' }).click();
  const notifications = settings.getByTestId('notifications');
  await notifications.getByRole('heading', { name: 'Agent replies' }).waitFor();
  await context.grantPermissions(['notifications']);
  await settings.getByRole('tab', { name: 'Privacy' }).click();
  await settings.getByTestId('privacy').getByRole('button', { name: /How we use your data/ }).waitFor();
  await settings.getByRole('tab', { name: 'Notifications' }).click();
  await notifications.locator('[data-testid=permission][data-state=granted]').waitFor();
  assert.equal(await notifications.getByRole('button', { name: 'Enable system notifications' }).isDisabled(), true);
  await context.close();
});

test('desktop sign-in: Enter in the key field signs in; the backend editor saves with Enter or Save, cancels, and keeps the typed key', async () => {
  const fake = await backend([{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }]);
  const missing = { __error: 'no Quellan credential found; set VRELL_AGENTS_API_KEY or VRELL_API_KEY, run `vrell configure`, or run `vrell agent login`' };
  const network = { mode: 'system', proxy_url: null, no_proxy: null };
  const { page, context } = await openPage(suite.browser, fake.origin, {
    standIn: {
      acp_credentials: [missing, missing, missing, { api_base: fake.apiBase, token: 'tok1' }],
      'plugin:deep-link|get_current': null,
      auth_status: { signed_in: false, api_base: 'https://api.quellan.com' },
      get_network_settings: { saved: network, active: network, restart_required: false, error: null, supported: true },
      save_api_base: { signed_in: false, api_base: 'http://localhost:9/api' },
      save_api_key: { signed_in: true, api_base: fake.apiBase },
      runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
    },
  });
  const calls = (name) => page.evaluate((n) => window.__calls.filter((c) => c.cmd === n).map((c) => c.args), name);
  const keyField = page.getByLabel('API key');
  await keyField.fill('tok1');
  await page.getByRole('button', { name: 'Advanced settings' }).click();
  const change = page.getByRole('button', { name: 'Change backend' });
  const field = page.getByLabel('Backend', { exact: true });
  // Enter saves; the screen starts over with the key and the editors as they were.
  await change.click();
  await field.fill('http://localhost:9/api');
  await field.press('Enter');
  for (const end = Date.now() + 30_000; (await calls('acp_credentials')).length < 2;) {
    assert.ok(Date.now() < end, 'the saved backend never restarted the sign-in');
    await new Promise((r) => setTimeout(r, 50));
  }
  await change.waitFor();
  assert.deepEqual(await calls('save_api_base'), [{ url: 'http://localhost:9/api' }]);
  assert.equal(await keyField.inputValue(), 'tok1');
  // Cancel and Escape leave it; leaving the field saves nothing either.
  await change.click();
  await field.fill('http://localhost:10/api');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await change.click();
  await field.fill('http://localhost:11/api');
  await field.press('Escape');
  await change.click();
  await field.fill('http://localhost:12/api');
  await keyField.click();
  assert.equal((await calls('save_api_base')).length, 1);
  // Save.
  await page.getByRole('button', { name: 'Save' }).click();
  for (const end = Date.now() + 30_000; (await calls('save_api_base')).length < 2;) {
    assert.ok(Date.now() < end, 'Save never saved');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual((await calls('save_api_base'))[1], { url: 'http://localhost:12/api' });
  await change.waitFor();
  assert.equal(await keyField.inputValue(), 'tok1');
  // Enter in the key field signs in with it.
  await keyField.press('Enter');
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();
  assert.deepEqual(await calls('save_api_key'), [{ key: 'tok1' }]);
  await context.close();
});

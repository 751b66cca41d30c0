// Settings → Integrations in desktop mode (stand-in IPC): Connect opens the authorization page
// through the opener, "I've connected" meets a 409 "Connection is not complete" and then verifies
// the new account; a listing refused for a missing scope asks to sign in again. The per-agent
// access pieces (mounted by the inspector) run here on a page of their own, bundled from the
// sources, against the fake's secrets and environment.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { rolldown } from '../../node_modules/rolldown/dist/index.mjs';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAgentStore } from '../../../../tests/support/fake_product/integrations.mjs';
import { browserSuite, openPage, accountMenu } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

const standIn = (fake) => ({
  acp_credentials: { api_base: fake.apiBase, token: 'k1' },
  'plugin:deep-link|get_current': null,
  'plugin:opener|open_url': null,
  runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
  mac_sharing_status: { supported: true, availability: 'offline', requests_enabled: false, handle: null, detail: null, publications: [] },
  'plugin:mirel-identity|dispatch': { supported: true, status: 'not-configured', public_key: null },
});

/** Settings at Integrations, through its tab or (`viaMenu`) the account menu's own entry. */
async function openIntegrations(page, { viaMenu = false } = {}) {
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  if (viaMenu) {
    await accountMenu(page, 'Integrations');
    assert.equal(await page.getByRole('tab', { name: 'Integrations' }).getAttribute('aria-selected'), 'true');
  } else {
    await accountMenu(page, 'Settings');
    await page.getByRole('tab', { name: 'Integrations' }).click();
  }
  return page.getByRole('region', { name: 'Integrations' });
}

test('Connect opens the authorization page; a 409 reads as pending; the new account is verified', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }] });
  const notion = { name: 'notion', display_name: 'Notion', description: 'Docs and wikis', categories: ['Docs'], backend_available: true, connected: false, connections: [] };
  const linear = { name: 'linear', display_name: 'Linear', backend_available: true, connected: true, connections: [{ connection_id: 'l1', label: 'work' }, { connection_id: 'l2' }] };
  fake.answer('/integrations/connections', { handle: () => ({ body: [notion, linear] }) });
  fake.answer('/integrations/connections/notion/start', { body: { authorize_url: 'https://auth.example/notion?state=1' } });
  const { page, context } = await openPage(suite.browser, fake.origin, { standIn: standIn(fake) });
  const section = await openIntegrations(page);
  await section.getByRole('list', { name: 'Available' }).getByText('Not connected').waitFor();
  assert.equal(await section.getByRole('list', { name: 'Connected' }).getByTestId('provider-status').innerText(), 'Connected · 2 accounts');
  await page.screenshot({ path: `${artifacts}/integrations-list.png` });

  await section.getByRole('button', { name: 'Connect Notion' }).click();
  const detail = page.getByTestId('provider-detail');
  await detail.getByRole('button', { name: 'Connect', exact: true }).click();
  await detail.getByText('Finish in your browser').waitFor();
  const opened = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args));
  assert.deepEqual(opened, [{ url: 'https://auth.example/notion?state=1' }]);
  assert.equal(fake.requestsTo('/integrations/connections/notion/start')[0].query, '');

  // Nothing new yet: pending without a call; then the account appears but the backend says 409.
  await detail.getByRole('button', { name: "I've connected" }).click();
  await detail.getByRole('alert').getByText("Authorization pending; finish the provider's browser flow, then try again.").waitFor();
  assert.equal(fake.requestsTo('/integrations/connections/notion/complete').length, 0);
  notion.connections = [{ connection_id: 'n-new' }];
  fake.answerOnce('/integrations/connections/notion/complete', { status: 409, body: { detail: 'Connection is not complete' } });
  fake.answer('/integrations/connections/notion/complete', { body: { connected: true } });
  await detail.getByRole('button', { name: "I've connected" }).click();
  await fake.waitForRequests('/integrations/connections/notion/complete', 1);
  await detail.getByRole('alert').getByText("Authorization pending; finish the provider's browser flow, then try again.").waitFor();
  notion.connected = true;
  await detail.getByRole('button', { name: "I've connected" }).click();
  await detail.getByTestId('detail-status').getByText('Connected Connection verified.').waitFor();
  assert.deepEqual(fake.requestsTo('/integrations/connections/notion/complete').map((r) => r.query), ['?connection_id=n-new', '?connection_id=n-new']);
  assert.equal(await detail.getByText('Finish in your browser').count(), 0);
  await page.screenshot({ path: `${artifacts}/integrations-verified.png` });
  await context.close();
});

test('the account menu opens Settings at Integrations; a listing refused for a missing scope asks to sign out and in again', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }] });
  fake.answer('/integrations/connections', { status: 403, body: { detail: 'This key requires integrations:read access' } });
  const { page, context } = await openPage(suite.browser, fake.origin, { standIn: standIn(fake) });
  const section = await openIntegrations(page, { viaMenu: true });
  await section.getByText("This app version's sign-in is out of date. Sign out and sign back in to refresh your permissions.").waitFor();
  await section.getByRole('button', { name: 'Sign out' }).waitFor();
  await section.getByText('Technical details').click();
  await section.getByText(/requires integrations:read access/).waitFor();
  assert.equal(fake.requestsTo('/integrations/connections').length, 1);
  await context.close();
});

/** `AgentAccess` with React as one script: `mountAccess(apiBase, agentRecord)` renders it. */
async function accessBundle() {
  const frontend = join(dirname(fileURLToPath(import.meta.url)), '../..');
  const dir = mkdtempSync(join(tmpdir(), 'access-'));
  writeFileSync(join(dir, 'entry.js'), `import { createElement } from '${frontend}/node_modules/react/index.js';
import { createRoot } from '${frontend}/node_modules/react-dom/client.js';
import { AgentAccess } from '${frontend}/src/integrations/AgentAccess.tsx';
import { BackendClient } from '${frontend}/src/api/client.ts';
import { mapAgent } from '${frontend}/src/api/agents.ts';
window.mountAccess = (apiBase, agent) => createRoot(document.getElementById('root'))
  .render(createElement(AgentAccess, { client: new BackendClient({ api_base: apiBase, token: 't' }), agent: mapAgent(agent) }));
`);
  const bundle = await rolldown({ input: join(dir, 'entry.js'), logLevel: 'silent', transform: { jsx: 'react-jsx', define: { 'process.env.NODE_ENV': '"production"' } } });
  await bundle.write({ file: join(dir, 'bundle.js'), format: 'iife' });
  return readFileSync(join(dir, 'bundle.js'), 'utf8');
}

test('agent access: the token trimmed, the MCP list checked, a connector save that fails half-way, switches that send nothing', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const store = serveAgentStore(fake, 'a1');
  fake.answer('/integrations/connections', { body: [
    { name: 'github', display_name: 'GitHub', connected: true, connection: { connection_id: 'g1' } },
    { name: 'mirel', display_name: 'Mirel', connected: true },
    { name: 'notion', display_name: 'Notion', connected: true, description: 'Docs and wikis' },
    { name: 'linear', display_name: 'Linear', connected: false },
  ] });
  const script = await accessBundle();
  const context = await suite.browser.newContext();
  const page = await context.newPage();
  await page.route(`${fake.origin}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/harness') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><meta charset="utf-8"><div id="root"></div>' });
    return route.continue();
  });
  await page.goto(`${fake.origin}/harness`);
  await page.addScriptTag({ content: script });
  await page.evaluate((base) => window.mountAccess(base, { id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }), fake.apiBase);

  const pat = page.getByTestId('github-pat');
  await pat.getByText('Agent secret · Not configured').waitFor();
  await pat.getByRole('button', { name: 'Edit' }).click();
  const patDialog = page.getByRole('dialog', { name: 'Personal access token' });
  await patDialog.getByLabel('Token').fill('  ghp_secret \t');
  await patDialog.getByRole('button', { name: 'Save' }).click();
  await pat.getByText('Agent secret · Configured').waitFor();
  assert.equal(store.secrets.get('GH_TOKEN'), 'ghp_secret');

  const mcp = page.getByTestId('mcp-servers');
  await mcp.getByRole('button', { name: 'Edit' }).click();
  const mcpDialog = page.getByRole('dialog', { name: 'Launch configuration' });
  await mcpDialog.getByRole('button', { name: 'Load saved list (reveals credentials)' }).click();
  await page.waitForFunction(() => document.querySelector('textarea')?.value === '[]');
  await mcpDialog.getByLabel('Server definitions').fill('{}');
  await mcpDialog.getByRole('button', { name: 'Save launch list' }).click();
  await mcpDialog.getByText('Enter a JSON array of MCP server objects.').waitFor();
  assert.equal(store.secrets.has('VRELL_ADDITIONAL_MCP_SERVERS'), false);
  await mcpDialog.getByLabel('Server definitions').fill('[ {"name": "docs", "command": "docs-mcp"} ]');
  await mcpDialog.getByRole('button', { name: 'Save launch list' }).click();
  await mcp.getByText('Agent secret · Launch list saved').waitFor();
  assert.equal(store.secrets.get('VRELL_ADDITIONAL_MCP_SERVERS'), '[{"name":"docs","command":"docs-mcp"}]');

  // Slack: switching to http mode clears the typed app token.
  await page.getByTestId('connector-slack').getByRole('button', { name: 'Edit' }).click();
  const slack = page.getByRole('dialog', { name: 'Slack chat connector' });
  await slack.getByLabel('SLACK_APP_TOKEN').fill('xapp-1');
  const mode = async (value) => {
    await slack.getByRole('combobox', { name: 'SLACK_MODE' }).click();
    await page.getByRole('listbox').getByRole('option', { name: value, exact: true }).click();
  };
  await mode('http');
  await slack.getByLabel('SLACK_SIGNING_SECRET').waitFor();
  assert.equal(await slack.getByLabel('SLACK_APP_TOKEN').count(), 0);
  await mode('socket');
  assert.equal(await slack.getByLabel('SLACK_APP_TOKEN').inputValue(), '');
  await slack.getByRole('button', { name: 'Close' }).click();

  // Telegram: the bot token's write fails after the mode was written.
  store.failOn = 'PATCH secrets TELEGRAM_BOT_TOKEN';
  const telegramRow = page.getByTestId('connector-telegram');
  await telegramRow.getByRole('button', { name: 'Edit' }).click();
  const telegram = page.getByRole('dialog', { name: 'Telegram chat connector' });
  await telegram.getByLabel('TELEGRAM_BOT_TOKEN').fill('123:abc');
  await telegram.getByRole('button', { name: 'Save settings' }).click();
  await telegram.getByRole('alert').getByText('Connector settings may be partially updated. Keep the agent stopped, load saved settings, and retry.').waitFor();
  assert.equal(store.env.get('TELEGRAM_MODE'), 'polling');
  store.failOn = null;
  await telegram.getByRole('button', { name: 'Save settings' }).click();
  await telegramRow.getByText('Launch settings saved · connection unverified').waitFor();
  assert.equal(store.secrets.get('TELEGRAM_BOT_TOKEN'), '123:abc');
  await telegram.getByRole('button', { name: 'Close' }).click();

  // Switches: Mirel is not listed; turning one off writes only this device's list.
  const accounts = page.getByRole('region', { name: 'Connected accounts' });
  await accounts.getByRole('switch', { name: 'GitHub App · Proxy for this agent' }).waitFor();
  assert.equal(await accounts.getByRole('switch').count(), 2);
  const before = fake.requests.length;
  await accounts.getByRole('switch', { name: 'GitHub App · Proxy for this agent' }).uncheck();
  await accounts.getByText('Off for this agent.').waitFor();
  await accounts.getByRole('switch', { name: 'Notion for this agent' }).uncheck();
  assert.equal(await accounts.getByRole('switch', { name: 'Notion for this agent' }).isChecked(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-agent-integrations-off:a1')), '["github","notion"]');
  await page.waitForTimeout(300);
  assert.equal(fake.requests.length, before, 'a switch sends nothing');
  await page.screenshot({ path: `${artifacts}/integrations-agent-access.png`, fullPage: true });
  await context.close();
});

// Settings → Integrations in desktop mode (stand-in IPC): Connect opens the authorization page
// through the opener, "I've connected" meets a 409 "Connection is not complete" and then verifies
// the new account; a listing refused for a missing scope asks to sign in again.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { launch, openPage } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });
let browser;
const fakes = [];
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

const standIn = (fake) => ({
  acp_credentials: { api_base: fake.apiBase, token: 'k1' },
  'plugin:deep-link|get_current': null,
  'plugin:opener|open_url': null,
  runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
  mac_sharing_status: { supported: true, availability: 'offline', requests_enabled: false, handle: null, detail: null, publications: [] },
  'plugin:mirel-identity|dispatch': { supported: true, status: 'not-configured', public_key: null },
});

async function openIntegrations(page) {
  await page.getByTestId('roster').getByRole('button').first().waitFor();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('tab', { name: 'Integrations' }).click();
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
  const { page, context } = await openPage(browser, fake.origin, { standIn: standIn(fake) });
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

test('a listing refused for a missing scope asks to sign out and in again', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }] });
  fake.answer('/integrations/connections', { status: 403, body: { detail: 'This key requires integrations:read access' } });
  const { page, context } = await openPage(browser, fake.origin, { standIn: standIn(fake) });
  const section = await openIntegrations(page);
  await section.getByText("This app version's sign-in is out of date. Sign out and sign back in to refresh your permissions.").waitFor();
  await section.getByRole('button', { name: 'Sign out' }).waitFor();
  await section.getByText('Technical details').click();
  await section.getByText(/requires integrations:read access/).waitFor();
  assert.equal(fake.requestsTo('/integrations/connections').length, 1);
  await context.close();
});

// Account screens in chromium against the fake backend: usage with a missing section, every billing
// block's loading, unavailable and stale texts, feedback as multipart; and the runners view with
// the stand-in desktop bridge: the local runner switch, the Local group and live presence.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { browserSuite, openPage, serveEvents, signedIn, accountMenu } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

async function backend() {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }] });
  const events = [];
  serveEvents(fake, (ws) => events.push(ws));
  return { fake, events };
}

const BLOCKS = [
  ['/agents/subscriptions/summary', 'Plan', 'Overview', { subscriptions: [{ plan_id: 'pro', status: 'active', provider: 'stripe' }], entitlements: [] }],
  ['/agents/plans', 'Plan catalog', 'Overview', [{ id: 'pro', name: 'Pro', price: 20 }]],
  ['/api/balance', 'Account balance', 'Overview', { total_balance: 12.5, balance: 10, rewards_balance: 2.5, available_balance: 12.5, currency: 'USD', decimals: 2 }],
  ['/agents/billing/profile', 'Billing profile', 'Overview', { name: 'Ada', country: 'GB' }],
  ['/agents/billing/payments', 'Agent payment receipts', 'Activity', { items: [{ id: 'p1', amount: 2500000, provider: 'x402', currency: 'USDC', status: 'settled' }] }],
  ['/api/tx', 'Account transactions', 'Activity', { transactions: [{ id: 't1', transaction_type: 'top_up', amount: 5, status: 'done' }] }],
  ['/api/billing/invoices', 'Enterprise invoices', 'Activity', { invoices: [] }],
];

test("the account menu's Help opens the tutorial; the Help Center's button opens the same", async () => {
  const { fake } = await backend();
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await accountMenu(page, 'Help');
  const tutorial = page.getByRole('dialog', { name: 'Getting around' });
  await tutorial.getByText('Shell & logs').waitFor();
  assert.equal(await page.getByRole('dialog', { name: 'Settings' }).count(), 0);
  await tutorial.getByRole('button', { name: 'Close' }).click();
  await tutorial.waitFor({ state: 'detached' });
  await accountMenu(page, 'Settings');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('tab', { name: 'Help Center' }).click();
  await settings.getByRole('button', { name: 'Open tutorial' }).click();
  await tutorial.getByText('Shell & logs').waitFor();
  await context.close();
});

test('usage with a missing section, billing block texts, and feedback as multipart', async () => {
  const { fake } = await backend();
  fake.answer('/agents/usage/history', { body: [{ date: '2026-01-01', total_tokens: 1500, prompt_tokens: 1000, completion_tokens: 500, requests: 3 }] });
  fake.answer('/agents/usage/keys', { status: 500, body: { detail: 'keys down' } });
  fake.answer('/agents/usage/agents', { body: { agents: [{ agent_id: 'a1', name: 'old', total_tokens: 1500, prompt_tokens: 1000, completion_tokens: 500, requests: 3 }], unattributed: {} } });
  const { page, context } = await openPage(suite.browser, fake.origin, {
    storage: {
      ...signedIn(fake),
      'desktop-ng-last-place': JSON.stringify({ agentId: 'a1', home: false, view: 'chat' }),
      'acp-session:a1': 'sess-9',
    },
  });
  await accountMenu(page, 'Settings');
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  // A browser cannot update the app: no Updates section.
  assert.deepEqual(await dialog.getByRole('tab').allInnerTexts(),
    ['General', 'Privacy', 'Billing', 'Usage', 'Notifications', 'Integrations', 'Browser', 'Network', 'Help Center', 'Feedback']);
  await dialog.getByRole('tab', { name: 'Usage' }).click();
  const usage = dialog.getByTestId('usage');
  await usage.getByText('Some usage data could not be loaded. Available sections are shown.').waitFor();
  await usage.getByText('Usage unavailable').waitFor();
  assert.match(await usage.getByTestId('usage-cards').textContent(), /Tokens\s*1\.5k\s*Last 7 days \(UTC\)\s*Requests\s*3.*API keys used\s*Unavailable/);
  assert.equal(await usage.getByTestId('usage-agents').locator('tbody td').first().textContent(), 'Alpha');
  assert.match(fake.requestsTo('/agents/usage/history')[0].query, /days=7/);
  await usage.getByRole('button', { name: '30 days' }).click();
  await fake.waitForRequests('/agents/usage/history', 2);
  assert.match(fake.requestsTo('/agents/usage/history')[1].query, /days=30/);
  await page.screenshot({ path: `${artifacts}/frontend_usage.png` });

  // Billing: every block loading, then unavailable, then its data, then stale under an error.
  const opens = [];
  for (const [path] of BLOCKS) fake.answerOnce(path, { status: 500, body: { detail: `${path} down` }, gate: new Promise((r) => opens.push(r)) });
  await dialog.getByRole('tab', { name: 'Billing' }).click();
  const billing = dialog.getByTestId('billing');
  const view = async (name) => billing.getByRole('button', { name, exact: true }).click();
  for (const [, title, where] of BLOCKS) {
    await view(where);
    await billing.getByText(`Loading ${title.toLowerCase()}…`).waitFor();
  }
  opens.forEach((open) => open());
  for (const [path, title, where] of BLOCKS) {
    await view(where);
    await billing.getByText(`${title} unavailable. ${path} down`).waitFor();
  }
  for (const [path, , , body] of BLOCKS) fake.answer(path, { body });
  await billing.getByRole('button', { name: 'Refresh billing' }).click();
  await view('Overview');
  await billing.getByText('Available balance').waitFor();
  await billing.getByText('Pro', { exact: true }).waitFor();
  await view('Activity');
  await billing.getByText('2.500000 USDC', { exact: false }).waitFor();
  await billing.getByText('No enterprise invoices were returned. Most accounts only see these when billed by invoice.').waitFor();
  for (const [path] of BLOCKS) fake.answer(path, { status: 503, body: { detail: `${path} again` } });
  await billing.getByRole('button', { name: 'Refresh billing' }).click();
  for (const [path, title, where] of BLOCKS) {
    await view(where);
    await billing.getByText(`Could not refresh ${title.toLowerCase()}. ${path} again`).waitFor();
  }
  await billing.getByText('top up', { exact: false }).waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_billing.png` });

  // Feedback: a refused file is named; seven valid files keep five; the fields go as multipart.
  await dialog.getByRole('tab', { name: 'Feedback' }).click();
  const feedback = dialog.getByTestId('feedback');
  await feedback.getByText('Attached to your current agent and session so we can find the conversation.').waitFor();
  const png = (name) => ({ name, mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]) });
  const input = feedback.getByLabel('Attachments (optional, up to 5)');
  await input.setInputFiles([{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') }]);
  await feedback.getByText('notes.txt: Pick a PNG, JPEG, WebP, GIF, MP4, WebM, or MOV file.').waitFor();
  await input.setInputFiles(Array.from({ length: 7 }, (_, i) => png(`shot${i + 1}.png`)));
  assert.equal(await feedback.getByRole('list', { name: 'Attachments' }).locator('li').count(), 5);
  await feedback.getByRole('button', { name: 'Remove shot2.png' }).click();
  assert.equal(await feedback.getByRole('button', { name: 'Send Feedback' }).isDisabled(), true);
  fake.answer('/agents/feedback', { body: { id: 'fb-1', attachment_count: 4, status: 'received' } });
  await feedback.getByPlaceholder('What happened? What did you expect?').fill('The chart is empty');
  await feedback.getByRole('button', { name: 'Send Feedback' }).click();
  await feedback.getByText('Thanks — report fb-1 was received with 4 attachment(s).').waitFor();
  const [sent] = fake.requestsTo('/agents/feedback');
  const form = await new Request('http://fake/feedback', { method: 'POST', headers: { 'content-type': sent.headers['content-type'] }, body: sent.body }).formData();
  assert.equal(form.get('text'), 'The chart is empty');
  assert.equal(form.get('agent_id'), 'a1');
  assert.equal(form.get('session_id'), 'sess-9');
  assert.match(form.get('app_version'), /^\d+\.\d+\.\d+/);
  const files = form.getAll('attachments');
  assert.deepEqual(files.map((f) => f.name), ['shot1.png', 'shot3.png', 'shot4.png', 'shot5.png']);
  assert.equal((await files[0].arrayBuffer()).byteLength, 7);
  assert.equal(sent.headers.authorization, 'Bearer tok1');
  await page.screenshot({ path: `${artifacts}/frontend_feedback.png` });
  await context.close();
});

const stopped = { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null };

test('runners: the local switch is mixed while starting, the stored id makes the card Local, presence is live', async () => {
  const { fake, events } = await backend();
  const runner = (id, extra = {}) => ({ runner_id: id, name: `box-${id}`, kind: 'self_hosted', connected: true, ready: true, platform: { os: 'linux', arch: 'x64' }, version: '1.2', tags: ['linux', 'X64', 'gpu'], last_seen_at: null, ...extra });
  fake.answer('/agents/runners', { body: [runner('r-local', { connected: false, ready: false }), runner('r-other'), runner('r-hosted', { kind: 'hosted' })] });
  fake.answer('/agents/runners/r-new', { body: runner('r-new', { name: 'fresh' }) });
  const starting = { ...stopped, enabled: true, preference_enabled: true, state: 'starting' };
  const running = { ...stopped, enabled: true, preference_enabled: true, state: 'running', runner_id: 'r-local' };
  const { page, context } = await openPage(suite.browser, fake.origin, {
    standIn: {
      acp_credentials: { api_base: fake.apiBase, token: 'tok1' }, 'plugin:deep-link|get_current': null,
      runner_status: [stopped, stopped, ...Array(15).fill(starting), running],
      runner_prepare: { runner_id: 'r-local' },
      runner_enable: starting,
      runner_logs: { entries: [{ at: '2026-01-01T10:00:00Z', message: 'Runner started' }], skipped: 1, limited: false, unavailable: null },
    },
  });
  await page.getByRole('button', { name: 'Runners' }).click();
  const view = page.getByTestId('runners');
  // Without a stored id every self-hosted runner is unclassified.
  await view.getByRole('heading', { name: 'UNCLASSIFIED · 2' }).waitFor();
  await view.getByRole('heading', { name: 'HOSTED · 1' }).waitFor();
  assert.deepEqual(await view.locator('[data-runner=r-other] [aria-label="Runner tags"] li').allTextContents(), ['gpu']);
  await view.getByRole('button', { name: 'Local runner settings' }).click();
  const sw = page.getByRole('dialog', { name: 'Local runner settings' }).getByRole('switch', { name: 'Local runner' });
  await page.getByTestId('runner-state').filter({ hasText: 'stopped' }).waitFor();
  // The control logs of this computer, read again 2 s after each read.
  const logs = page.getByTestId('runner-logs');
  await logs.getByTestId('runner-log-entries').getByText('2026-01-01 10:00:00 UTC Runner started').waitFor();
  await logs.getByText('1 unrecognized or malformed records omitted.').waitFor();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'runner_logs').length >= 2, null, { timeout: 20_000 });
  await sw.click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'runner_enable'));
  assert.equal(await sw.getAttribute('aria-checked'), 'mixed');
  await page.waitForFunction(() => document.querySelector('[role=switch]')?.getAttribute('aria-checked') === 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('quellan.local-runner.id')), 'r-local');
  await page.getByRole('dialog', { name: 'Local runner settings' }).getByRole('button', { name: 'Close' }).click();
  const local = view.locator('[data-group=local]');
  await local.getByRole('heading', { name: 'LOCAL · 1' }).waitFor();
  await local.locator('[data-runner=r-local]').getByRole('switch', { name: 'Local runner' }).waitFor();
  await view.getByRole('heading', { name: 'OTHER MACHINES · 1' }).waitFor();

  // Presence: a ready unknown runner is fetched and appended; a disconnect and a removal apply at once.
  // The list was read at first and again when the live-updates socket was ready, and no more after.
  await fake.waitForRequests('/agents/runners', 2);
  const ws = events.at(-1);
  ws.send(JSON.stringify({ type: 'runner.presence', runner_id: 'r-new', status: 'ready' }));
  await view.locator('[data-runner=r-new]').getByText('fresh').waitFor();
  ws.send(JSON.stringify({ type: 'runner.presence', runner_id: 'r-other', status: 'disconnected' }));
  await view.locator('[data-runner=r-other]').getByText('Not connected here').waitFor();
  ws.send(JSON.stringify({ type: 'runner.presence', runner_id: 'r-other', status: 'deregistered' }));
  await view.locator('[data-runner=r-other]').waitFor({ state: 'detached' });
  assert.equal(fake.requestsTo('/agents/runners').length, 2, 'no reload');

  // Rename to blanks clears the display name; delete arms first.
  fake.answer('/agents/runners/r-new', {
    handle: (request) => (request.method === 'PATCH' ? { body: { ...runner('r-new', { name: 'fresh' }), meta: JSON.parse(request.body.toString()).meta } } : { body: runner('r-new', { name: 'fresh' }) }),
  });
  const card = view.locator('[data-runner=r-new]');
  await card.getByRole('button', { name: 'Rename runner' }).click();
  await card.getByRole('textbox', { name: 'Rename runner' }).fill('Desk');
  await card.getByRole('textbox', { name: 'Rename runner' }).press('Enter');
  await card.getByTestId('runner-name').filter({ hasText: 'Desk' }).waitFor();
  await card.getByRole('button', { name: 'Rename runner' }).click();
  await card.getByRole('textbox', { name: 'Rename runner' }).fill('   ');
  await card.getByRole('textbox', { name: 'Rename runner' }).press('Enter');
  await card.getByTestId('runner-name').filter({ hasText: 'fresh' }).waitFor();
  const patches = fake.requestsTo('/agents/runners/r-new').filter((r) => r.method === 'PATCH').map((r) => JSON.parse(r.body.toString()));
  assert.deepEqual(patches, [{ meta: { ui: { display_name: 'Desk' } } }, { meta: { ui: { display_name: null } } }]);
  await card.getByRole('button', { name: 'Delete runner' }).click();
  await card.getByRole('button', { name: 'Delete runner?' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(fake.requestsTo('/agents/runners/r-new').filter((r) => r.method === 'DELETE').length, 1);
  await page.screenshot({ path: `${artifacts}/frontend_runners.png` });
  await context.close();
});

// The main screens as a user sees them, in chromium at the wide (1280×800) and phone (390×844)
// sizes, light and dark: no serious or critical axe finding, nothing wider than the window, every
// avatar shows its icon, "Copy code" copies its block, and on a phone the buttons, tabs and menu items
// in view are tap targets of at least 40 px. Screenshots go to the test artifacts.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import AxeBuilder from '@axe-core/playwright';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { serveRoom } from '../../../../tests/support/fake_product/rooms.mjs';
import { serveComputer } from '../../../../tests/support/fake_product/computer.mjs';
import { launch, openPage, serveEvents, signedIn } from './support.mjs';
import { hostile } from '../fixtures/hostile/messages.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts/look`;
mkdirSync(artifacts, { recursive: true });
let browser;
const fakes = [];
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

const SIZES = { wide: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
const THEMES = ['light', 'dark'];
const only = process.env.LOOK_ONLY ? new RegExp(process.env.LOOK_ONLY) : null;

const ROSTER = [
  { id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' },
  { id: 'a2', name: 'Beatrix Longname Researcher', state: 'STOPPED', runtime: 'codex', meta: { ui: { avatar: { icon_index: 14 } } } },
  { id: 'a3', name: 'Cato', state: 'FAILED', runtime: 'opencode' },
];

const REPLY = [
  'Here is the **plan**, with a [link](https://example.com/docs) and `inline code`:\n\n',
  '1. Read the file\n2. Count the lines\n\n',
  '```python\nprint("hello, world")\nfor i in range(3):\n    print(i)\n```\n\n',
  '| Step | Owner | State |\n|---|---|---|\n| Read | Alpha | done |\n| Count | Alpha | running |\n\n',
  'That is all. <b>raw html stays text</b> and [a bad link](javascript:alert(1)).',
];

const runner = (id, extra = {}) => ({ runner_id: id, name: `box-${id}`, kind: 'self_hosted', connected: true, ready: true, platform: { os: 'linux', arch: 'x64' }, version: '1.2', tags: ['linux', 'gpu'], last_seen_at: null, ...extra });

async function backend() {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: ROSTER });
  for (const agent of ROSTER) fake.answer(`/agents/deployments/${agent.id}`, { body: agent });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  // Hostile replies: deep quotes (plain, with a note), 40 KB of brackets, `[a](` × 200 KB (plain),
  // and 40 levels of quotes around a list (drawn flat past six).
  const nested = Array.from({ length: 40 }, (_, i) => `${'> '.repeat(i + 1)}level ${i + 1}`).join('\n') + `\n${'> '.repeat(40)}- a\n${'> '.repeat(40)}  - b`;
  for (const [name, text] of [...Object.entries(hostile).filter(([n]) => n !== 'words.md' && n !== 'emphasis.md'), ['nested.md', nested]]) {
    agent.scripts[`hostile:${name}`] = async ({ say }) => { await say(text); };
  }
  agent.scripts.markdown = async ({ say }) => {
    for (const part of REPLY) {
      await say(part);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  fake.answer('/agents/rooms', { body: { items: [{ id: 'r1', title: 'Launch plan', status: 'live', updated_at: '2026-01-01T00:00:00Z' }], next_cursor: null } });
  fake.answer('/agents/rooms/r1', { body: { id: 'r1', title: 'Launch plan', status: 'live' } });
  fake.answer('/agents/rooms/r1/sessions', { body: { items: [] } });
  fake.answer('/agents/runners', { body: [runner('r1'), runner('r2', { connected: false, ready: false, name: 'build-box-with-a-long-name' })] });
  fake.answer('/workspaces', { body: { items: [{ id: 'w1', name: 'Team docs' }] } });
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'large', free: 0, total: 1 }, { tier: 'medium', free: 1, total: 2 }] } });
  fake.answer('/routines', { body: { routines: [] } });
  fake.answer('/agents/usage/history', { body: [{ date: '2026-01-01', total_tokens: 1500, prompt_tokens: 1000, completion_tokens: 500, requests: 3 }] });
  fake.answer('/agents/usage/keys', { body: { keys: [] } });
  fake.answer('/agents/usage/agents', { body: { agents: [{ agent_id: 'a1', name: 'Alpha', total_tokens: 1500, prompt_tokens: 1000, completion_tokens: 500, requests: 3 }], unattributed: {} } });
  fake.answer('/agents/subscriptions/summary', { body: { subscriptions: [{ plan_id: 'pro', status: 'active', provider: 'stripe' }], entitlements: [] } });
  fake.answer('/agents/plans', { body: [{ id: 'pro', name: 'Pro', price: 20 }] });
  fake.answer('/api/balance', { body: { total_balance: 12.5, balance: 10, rewards_balance: 2.5, available_balance: 12.5, currency: 'USD', decimals: 2 } });
  fake.answer('/integrations/connections', { body: {
    github: { display_name: 'GitHub', description: 'Repositories and pull requests', categories: ['Code'], backend_available: true, connected: true,
      connection: { connection_id: 'c1', label: 'octo-team', enabled: true } },
    notion: { display_name: 'Notion', description: 'Docs and wikis', categories: ['Docs'], backend_available: true, connected: false, connections: [] },
  } });
  return { fake, agent };
}

/** The checks every screen passes, then its screenshot. */
async function check(page, name, { allow = [], exclude = [] } = {}) {
  await page.evaluate(() => document.fonts.ready);
  const wide = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: innerWidth }));
  assert.ok(wide.scroll <= wide.inner, `${name}: the page is ${wide.scroll} px wide in a ${wide.inner} px window`);
  // A dialog scrolls inside its own layer, which the page's width does not show.
  const dialogs = await page.evaluate(() => [...document.querySelectorAll('[role=dialog]')]
    .map((d) => d.getBoundingClientRect()).filter((r) => r.width > 0 && (r.left < -1 || r.right > innerWidth + 1))
    .map((r) => `${Math.round(r.left)}..${Math.round(r.right)}`));
  assert.deepEqual(dialogs, [], `${name}: dialogs past the window's edges`);
  if (wide.inner < 768) {
    // Controls in view, of the kinds a finger presses, measured at their own box.
    const small = await page.evaluate(() => [...document.querySelectorAll('button, [role=button], [role=tab], [role=menuitem], [role=menuitemradio], [role=menuitemcheckbox]')]
      .filter((e) => e.checkVisibility?.({ visibilityProperty: true }) !== false && !e.closest('[aria-hidden=true]'))
      .map((e) => ({ e, r: e.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth)
      // The layout size, not the drawn one, which an opening menu's animation scales.
      .filter(({ e }) => e.offsetWidth < 40 || e.offsetHeight < 40)
      .map(({ e }) => `${e.getAttribute('aria-label') ?? e.textContent.trim().slice(0, 30)} ${e.offsetWidth}x${e.offsetHeight}`));
    assert.deepEqual(small, [], `${name}: tap targets under 40 px`);
  }
  const blank = await page.locator('.avatar[data-icon]').evaluateAll((els) => els.filter((e) => !e.querySelector('svg')).map((e) => e.dataset.icon));
  assert.deepEqual(blank, [], `${name}: avatars without their icon`);
  const axe = new AxeBuilder({ page }).disableRules(allow);
  for (const selector of exclude) axe.exclude(selector);
  const results = await axe.analyze();
  const bad = results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  await page.screenshot({ path: `${artifacts}/${name}.png` });
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')})`), [], `${name}: axe findings`);
}

/** Goes to a destination of the drawer (opening it first on a phone, and closing it after). */
async function go(page, phone, name) {
  const nav = page.getByTestId('nav');
  if (phone && !(await nav.isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
  // A destination's name may end with its count.
  const named = new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}( \\d+)?$`);
  await nav.getByRole('button', { name: named }).click();
  if (phone && (await nav.isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
}

/** Opens Alpha's conversation from the roster (through the drawer on a phone) and waits for it. */
async function openAlpha(page, phone) {
  const nav = page.getByTestId('nav');
  if (phone && !(await nav.isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  if (phone && (await nav.isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
}

for (const [sizeName, viewport] of Object.entries(SIZES)) {
  const phone = sizeName === 'phone';
  for (const theme of THEMES) {
    const tag = `${sizeName}-${theme}`;
    const skip = Boolean(only && !only.test(tag));
    test(`sign-in at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      const { page, context } = await openPage(browser, fake.origin, { viewport, colorScheme: theme });
      await page.getByRole('button', { name: 'Sign in with a key' }).waitFor();
      await check(page, `signin-${tag}`);
      await page.getByRole('button', { name: 'Advanced settings' }).click();
      await check(page, `signin-advanced-${tag}`);
      await context.close();
    });

    test(`the splash of an unreachable sign-in check at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme,
        standIn: { acp_credentials: { __error: 'error sending request: dns error: failed to lookup address information' }, 'plugin:deep-link|get_current': null },
      });
      await page.locator('[data-screen=degraded]').getByRole('button', { name: 'Retry now' }).waitFor();
      await check(page, `splash-degraded-${tag}`);
      await page.getByRole('button', { name: 'Advanced settings' }).click();
      await check(page, `splash-degraded-advanced-${tag}`);
      await context.close();
    });

    test(`the start-up splash while the workspace's code loads at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      const { page, context } = await openPage(browser, fake.origin, { viewport, colorScheme: theme, storage: signedIn(fake), holdAssets: /^\/assets\/Workspace-/ });
      await page.locator('[data-screen=loading]').waitFor({ state: 'attached' });
      await check(page, `splash-starting-${tag}`);
      await context.close();
    });

    test(`the splash of the saved-credential check at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme, standIn: { acp_credentials: { __hold: true }, 'plugin:deep-link|get_current': null },
      });
      await page.locator('[data-screen=resolving]').waitFor({ state: 'attached' });
      await page.getByText('Checking saved credentials…').waitFor();
      await check(page, `splash-resolving-${tag}`);
      await context.close();
    });

    test(`the main screens at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme, storage: signedIn(fake), permissions: ['clipboard-read', 'clipboard-write'],
      });
      const pane = page.getByTestId('pane');
      if (phone) await page.getByRole('button', { name: 'Toggle navigation' }).click();
      await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();
      await check(page, `drawer-${tag}`);

      // The new-conversation dialog, both steps.
      await page.getByTestId('nav').getByRole('button', { name: 'New conversation' }).click();
      const started = page.getByRole('dialog', { name: 'New conversation' });
      await started.getByRole('button', { name: /^New room/ }).waitFor();
      await page.waitForTimeout(200);
      await check(page, `new-conversation-${tag}`);
      await started.getByRole('button', { name: /^Direct message/ }).click();
      await started.getByRole('list', { name: 'Agents' }).waitFor();
      await check(page, `new-conversation-direct-${tag}`);
      await page.keyboard.press('Escape');
      await started.waitFor({ state: 'detached' });

      // A conversation: a streamed Markdown reply with a code block and a table, then an approval card.
      await openAlpha(page, phone);
      await check(page, `conversation-empty-${tag}`);
      await page.getByLabel('Message').fill('markdown');
      await page.getByLabel('Message').press('Enter');
      await page.locator('[data-testid=transcript] li[data-role=assistant][data-status=completed]').waitFor();
      const reply = page.locator('[data-testid=transcript] li[data-role=assistant]').last();
      await reply.locator('table').waitFor();
      assert.equal(await reply.locator('a[href^="javascript"]').count(), 0);
      await reply.getByText('<b>raw html stays text</b>').waitFor();
      await reply.getByRole('button', { name: 'Copy code' }).click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'print("hello, world")\nfor i in range(3):\n    print(i)');
      await check(page, `conversation-${tag}`);
      for (const name of ['quotes.md', 'brackets.md', 'links.md', 'nested.md']) {
        const done = await page.locator('[data-testid=transcript] li[data-role=assistant][data-status=completed]').count();
        await page.getByLabel('Message').fill(`hostile:${name}`);
        await page.getByLabel('Message').press('Enter');
        await page.locator('[data-testid=transcript] li[data-role=assistant][data-status=completed]').nth(done).waitFor();
      }
      await page.getByText('level 40', { exact: false }).first().scrollIntoViewIfNeeded();
      await check(page, `conversation-hostile-${tag}`);
      await page.getByLabel('Message').fill('touch');
      await page.getByLabel('Message').press('Enter');
      const approval = page.getByRole('group', { name: 'touch a file' });
      await approval.getByRole('button', { name: 'Allow' }).waitFor();
      await approval.scrollIntoViewIfNeeded();
      await check(page, `approval-${tag}`);
      await approval.getByRole('button', { name: 'Allow' }).click();

      // The agent menu and the inspector's tabs.
      await page.getByTestId('agent-actions').getByRole('button', { name: 'Agent actions' }).click();
      await page.getByRole('menu').waitFor();
      await check(page, `agent-menu-${tag}`);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Toggle details' }).click();
      const inspector = page.getByTestId('inspector');
      await inspector.waitFor();
      for (const tab of ['Artifacts', 'Sessions', 'Details', 'Computer']) {
        await inspector.getByRole('tab', { name: tab }).click();
        await check(page, `inspector-${tab.toLowerCase()}-${tag}`);
      }
      await page.getByRole('button', { name: 'Toggle details' }).click();

      // The other destinations of the drawer.
      for (const [name, shot] of [['Tavrik · your chief of staff', 'tavrik'], ['Active', 'active'], ['Activity', 'activity'], ['Start something', 'start'],
        ['New agent', 'new-agent'], ['Rooms', 'rooms'], ['Runners', 'runners'], ['Workspaces', 'workspaces']]) {
        await go(page, phone, name);
        await pane.locator(':scope > *').first().waitFor();
        await page.waitForTimeout(300);
        await check(page, `${shot}-${tag}`);
      }

      // Search, then every Settings section; Escape closes both.
      await page.keyboard.press('Control+k');
      const search = page.getByRole('dialog', { name: 'Search workspace' });
      await search.getByText('Alpha').first().waitFor();
      await check(page, `search-${tag}`);
      await page.keyboard.press('Escape');
      await search.waitFor({ state: 'detached' });
      if (phone && !(await page.getByTestId('nav').isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
      await page.getByRole('button', { name: 'Account menu' }).click();
      const menu = page.getByRole('menu');
      await menu.getByRole('menuitem', { name: 'Sign out' }).waitFor();
      // The counted entries are named by what they show, count included.
      await menu.getByRole('menuitem', { name: /^Agents ?3$/ }).waitFor();
      await menu.getByRole('menuitem', { name: /^Runners ?\d+$/ }).waitFor();
      await menu.getByRole('menuitem', { name: /^Workspaces ?\d+$/ }).waitFor();
      await check(page, `account-menu-${tag}`);
      await page.getByRole('menuitem', { name: 'Settings' }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      for (const section of ['General', 'Privacy', 'Billing', 'Usage', 'Notifications', 'Integrations', 'Browser', 'Network', 'Help Center', 'Feedback']) {
        await settings.getByRole('tab', { name: section }).click();
        await settings.getByRole('heading', { name: section, exact: true }).first().waitFor();
        await page.waitForTimeout(200);
        await check(page, `settings-${section.toLowerCase().replace(/ /g, '-')}-${tag}`);
      }
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      await context.close();
    });

    test(`the conversation's cards, the new-agent form and Mirel at ${tag}`, { skip }, async () => {
      const { fake, agent } = await backend();
      const diff = ['# Notes', '', 'First line', 'Second line with a longer text that wraps on a phone', 'Third line'].join('\n');
      agent.scripts.trace = async ({ sessionId, notify, say }) => {
        const update = (u) => notify('session/update', { sessionId, update: u });
        await update({ sessionUpdate: 'plan', entries: [{ content: 'Read the notes', status: 'completed', priority: 'medium' }, { content: 'Write the summary', status: 'in_progress', priority: 'medium' }, { content: 'Share it', status: 'pending', priority: 'low' }] });
        await update({ sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Write notes.md', kind: 'edit', status: 'in_progress', rawInput: { command: 'write notes.md', cwd: '/work/agent' } });
        await update({ sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'completed', content: [{ type: 'diff', path: '/work/agent/notes.md', oldText: '# Notes\n\nFirst line', newText: diff }], rawOutput: { stdout: 'wrote 5 lines' } });
        await update({ sessionUpdate: 'tool_call', toolCallId: 't2', title: 'Run tests', kind: 'execute', status: 'failed', rawInput: { command: 'npm test' } });
        const card = (artifactId, artifact) => notify('_quellan/artifact', { sessionId, artifactId, rev: 1, uri: `https://agents.example/sessions/${sessionId}/artifacts/${artifactId}/revisions/1`, decision: 'pending', artifact });
        await card('q1', { v: 1, title: 'Ship the release?', data: { question: 'Deploy version 2.4 to production now?', window: 'Tonight 22:00–23:00', risk: 'Low' },
          interaction: { kind: 'reply', options: [{ id: 'yes', label: 'Ship it' }, { id: 'later', label: 'Tomorrow' }] } });
        await card('m1', { v: 1, title: 'Mail', data: { type: 'quellan.mail-send', sendId: 'send-1' }, interaction: { kind: 'reply', options: [{ id: 'send', label: 'Send' }, { id: 'dont_send', label: 'Don’t send' }] } });
        await card('c1', { v: 1, title: 'Connect', data: { type: 'quellan.connection-request', provider: 'notion', reason: 'To read the team wiki for the summary.', can: ['Read pages you share'], cannot: ['Edit or delete pages'] } });
        await say('cards out');
      };
      agent.scripts.survey = async ({ sessionId, client, say }) => {
        const answer = await client.request('elicitation/create', {
          sessionId, mode: 'form', message: 'A few details for the weekly report',
          requestedSchema: {
            type: 'object', required: ['name', 'topics'],
            properties: {
              name: { type: 'string', title: 'Report title', description: 'Shown at the top of every report' },
              topics: { type: 'array', title: 'Topics', items: { type: 'string', enum: ['Sales', 'Support', 'Hiring'] } },
              weekly: { type: 'boolean', title: 'Send every week' },
              tone: { type: 'string', title: 'Tone', oneOf: [{ const: 'brief', title: 'Brief' }, { const: 'detailed', title: 'Detailed' }] },
              pages: { type: 'integer', title: 'Pages', minimum: 1 },
            },
          },
        });
        await say(JSON.stringify(answer));
      };
      fake.answer('/integrations/gmail/sends/send-1', { body: { from: 'alpha@example.com', to: ['team@example.com'], subject: 'Weekly report', body: 'Hello team,\n\nThe report is attached.' } });
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme, storage: { ...signedIn(fake), 'desktop-ng-chat-mode': 'detailed' },
      });
      await openAlpha(page, phone);

      // A reply's plan and tool trace, opened on its diff; then the published cards.
      await page.getByLabel('Message').fill('trace');
      await page.getByLabel('Message').press('Enter');
      await page.getByText('cards out').waitFor();
      const tool = page.locator('[data-tool=t1]');
      await tool.getByRole('button', { name: /Write notes.md/ }).click();
      // A short diff starts open.
      await tool.locator('.diff-lines').waitFor();
      await page.locator('.plan').scrollIntoViewIfNeeded();
      await check(page, `tool-call-${tag}`);
      const reply = page.getByRole('article', { name: 'Ship the release?' });
      await reply.getByRole('button', { name: 'Ship it' }).waitFor();
      await reply.scrollIntoViewIfNeeded();
      await check(page, `artifact-card-${tag}`);
      const mail = page.getByRole('article', { name: 'Send this email?' });
      await mail.getByText('team@example.com').waitFor();
      await page.getByRole('article', { name: 'Connect Notion' }).getByText('Not connected').waitFor();
      await mail.scrollIntoViewIfNeeded();
      await check(page, `artifact-mail-${tag}`);

      // The agent's form: a checkbox list, yes/no and choice selects, a number and a text field.
      await page.getByLabel('Message').fill('survey');
      await page.getByLabel('Message').press('Enter');
      const form = page.getByRole('form', { name: 'A few details for the weekly report' });
      await form.getByRole('checkbox', { name: 'Sales' }).click();
      await form.getByLabel('Pages').fill('3');
      await form.getByRole('combobox', { name: 'Send every week' }).click();
      await page.getByRole('option', { name: 'Yes' }).click();
      await form.scrollIntoViewIfNeeded();
      await check(page, `form-card-${tag}`);
      await form.getByRole('combobox', { name: 'Tone' }).click();
      await page.getByRole('option', { name: 'Detailed' }).waitFor();
      // An open select is modal, as the account menu is (see there).
      await check(page, `form-select-${tag}`, { allow: ['aria-hidden-focus'] });
      await page.getByRole('option', { name: 'Detailed' }).click();
      await page.getByRole('listbox').waitFor({ state: 'detached' });
      // A phone's top bar hides while the page scrolls down; scrolling back up shows it.
      if (phone) {
        await page.mouse.move(195, 300);
        await page.mouse.wheel(0, -4000);
        await page.getByRole('button', { name: 'Toggle navigation' }).waitFor();
      }

      // The new-agent form placed on a runner.
      await go(page, phone, 'New agent');
      const create = page.getByRole('region', { name: 'New agent' });
      await create.getByRole('radio', { name: /Local runner/ }).click();
      await create.getByRole('combobox', { name: 'Runner' }).waitFor();
      await create.getByRole('group', { name: 'Runner placement' }).scrollIntoViewIfNeeded();
      await check(page, `new-agent-runner-${tag}`);
      await context.close();

      // On the desktop: the Mirel card of a stopped coding agent and the owner identity editor.
      const desktop = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme,
        standIn: {
          acp_credentials: { api_base: fake.apiBase, token: 'tok1' },
          'plugin:deep-link|get_current': null,
          runner_status: { runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null },
          mac_sharing_requests: [[]],
          'plugin:mirel-identity|dispatch': { supported: true, status: 'not-configured', public_key: null },
        },
      });
      const dpage = desktop.page;
      if (phone) await dpage.getByRole('button', { name: 'Toggle navigation' }).click();
      await dpage.getByTestId('roster').getByRole('button', { name: 'Beatrix Longname Researcher' }).click();
      if (phone && await dpage.getByTestId('nav').isVisible()) await dpage.getByRole('button', { name: 'Toggle navigation' }).click();
      const mirel = dpage.getByRole('region', { name: 'Mirel for this agent' });
      await mirel.getByRole('button', { name: 'Mirel' }).click();
      await mirel.getByRole('combobox', { name: 'Mirel relay' }).waitFor();
      await check(dpage, `mirel-agent-${tag}`);
      if (phone && !(await dpage.getByTestId('nav').isVisible())) await dpage.getByRole('button', { name: 'Toggle navigation' }).click();
      await dpage.getByRole('button', { name: 'Account menu' }).click();
      await dpage.getByRole('menuitem', { name: 'Settings' }).click();
      const settings = dpage.getByRole('dialog', { name: 'Settings' });
      await settings.getByRole('tab', { name: 'Integrations' }).click();
      const owner = settings.getByRole('region', { name: 'Mirel' });
      await owner.getByText('Not configured').waitFor();
      await owner.scrollIntoViewIfNeeded();
      await check(dpage, `owner-identity-${tag}`);
      await owner.getByRole('button', { name: 'Manage' }).click();
      await dpage.getByRole('dialog', { name: 'Owner identity' }).getByLabel('Owner key').waitFor();
      await check(dpage, `owner-identity-editor-${tag}`);
      await desktop.context.close();
    });

    // Rooms: the list in categories, setting one up, a room's conversation and its inspector.
    test(`the rooms screens at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      fake.answer('/agents/rooms', { body: { items: [
        { id: 'r1', title: 'Launch plan', status: 'live', updated_at: '2026-01-05T16:30:00Z' },
        { id: 'r2', title: 'Hiring loop for the platform team, second round', status: 'live', updated_at: '2026-01-04T09:00:00Z' },
        { id: 'r3', title: 'Weekly ops', status: 'live', updated_at: '2026-01-02T09:00:00Z' },
        { id: 'r4', title: 'Q3 retro', status: 'archived', updated_at: '2025-10-01T09:00:00Z' },
      ], next_cursor: null } });
      const room = serveRoom(fake, {
        room: { id: 'r1', title: 'Launch plan', status: 'live', agents: ['a1', 'a3'], created_at: '2026-01-05T09:00:00',
          purpose: 'Ship the launch on time, with the pricing page, press kit and support macros ready.', style: 'Short answers; say who owns what.',
          rules: ['Agree on owners before dates', 'Flag risks as soon as they show'] },
        sessions: [
          { session_id: 'rs1', title: 'Launch plan', agent_turn_limit: 25, token_limit: 50000, agents: [{ agent_id: 'a1', name: 'Alpha' }, { agent_id: 'a3', name: 'Cato' }],
            users: [{ user_id: 'u1', name: 'Ann', role: 'owner' }, { user_id: 'u2', name: 'Bo Lindqvist', role: 'member' }] },
          { session_id: 'rs2', title: 'Press kit', agents: [{ agent_id: 'a1', name: 'Alpha' }], users: [{ user_id: 'u1', name: 'Ann', role: 'owner' }] },
        ],
        grants: [{ id: 'g1', subject_id: 'u1', role: 'owner' }, { id: 'g2', subject_id: 'u2', role: 'member' }],
      });
      const alpha = { id: 'a1', name: 'Alpha', kind: 'agent' };
      room.push('rs1', { body: 'Where are we on the launch checklist? @Alpha can you sum it up?', createdAt: '2026-01-05T15:04:00' });
      room.push('rs1', { sender: alpha, createdAt: '2026-01-05T15:05:00', meta: { reactions: { '👍': ['u1', 'u2'], '🎉': ['u2'] } },
        body: '**Three items** are still open:\n\n1. Pricing page copy\n2. Press kit\n3. Support macros\n\nI can draft the press kit today.' });
      room.push('rs1', { sender: { id: 'u2', name: 'Bo Lindqvist', kind: 'user' }, createdAt: '2026-01-05T15:20:00', replyTo: 'm2',
        body: 'I will take the support macros; first draft attached.', attachments: [{ id: 'f1', name: 'support-macros-draft.md', size: 2048 }] });
      room.push('rs1', { sender: { id: 'a3', name: 'Cato', kind: 'agent' }, createdAt: '2026-01-05T16:30:00',
        body: "Flagging a risk: the pricing page still shows last year's plans." });
      fake.answer('/agents/sessions/rs1/room/events', { body: { items: [
        { id: 'e1', type: 'participant_added', participant: { kind: 'agent', id: 'a3', name: 'Cato' }, created_at: '2026-01-05T16:00:00' },
      ] } });
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme,
        storage: { ...signedIn(fake), 'desktop-ng-room-categories:u1': JSON.stringify({ categories: [{ id: 'c1', name: 'Product', collapsed: false }], placement: { r1: 'c1' } }) },
      });
      const pane = page.getByTestId('pane');
      await go(page, phone, 'Rooms');
      const list = pane.getByTestId('room-categories');
      await list.getByRole('group', { name: 'Product' }).getByRole('button', { name: 'Launch plan' }).waitFor();
      await check(page, `rooms-list-${tag}`);

      await pane.getByRole('button', { name: 'New room' }).click();
      const setup = pane.getByRole('region', { name: 'Set up this room' });
      await setup.getByLabel('Name this room').fill('Launch plan');
      await setup.getByRole('checkbox', { name: 'Alpha' }).locator('xpath=..').click();
      await check(page, `rooms-new-${tag}`);
      await setup.getByRole('button', { name: 'Continue' }).click();
      await setup.getByLabel('First message').waitFor();
      await check(page, `rooms-new-message-${tag}`);
      await setup.getByRole('button', { name: 'Cancel' }).click();

      await list.getByRole('button', { name: 'Launch plan' }).click();
      const transcript = pane.getByTestId('room-transcript');
      await transcript.getByText('Flagging a risk').waitFor();
      await transcript.getByText('Cato was added to the room').waitFor();
      await page.mouse.move(1, viewport.height - 1);
      await page.waitForTimeout(300);
      await check(page, `room-${tag}`);
      // A message's tools and a reply being written.
      await transcript.locator('[data-seq="2"]').hover();
      await check(page, `room-message-tools-${tag}`);
      await page.getByRole('button', { name: 'Reply to m2' }).click();
      await page.getByLabel('Room message').fill('Thanks, @Cato');
      await pane.getByTestId('replying').waitFor();
      await check(page, `room-composer-${tag}`);
      // The draft and its reply are left, so that the mention list no longer floats over the page.
      await page.getByLabel('Room message').fill('');
      await page.getByRole('button', { name: 'Cancel reply' }).click();
      await pane.getByTestId('replying').waitFor({ state: 'detached' });

      // The inspector (under the conversation on a phone): its heading is brought into view.
      const inspector = pane.getByRole('complementary', { name: 'Room inspector' });
      await inspector.getByRole('heading', { name: 'Room inspector' }).scrollIntoViewIfNeeded();
      await check(page, `room-inspector-${tag}`);
      // Chosen from the keyboard: on a phone the inspector under the conversation can shift while the
      // room's messages refresh, and a pointer click waits for it to hold still.
      for (const [tab, shown] of [['Room brief', 'Flag risks as soon as they show'], ['People', 'Bo Lindqvist']]) {
        await inspector.getByRole('tab', { name: tab }).focus();
        await page.keyboard.press('Enter');
        await inspector.getByRole('tabpanel').getByText(shown).waitFor();
        await check(page, `room-inspector-${tab.toLowerCase().replace(/ /g, '-')}-${tag}`);
      }
      await inspector.getByRole('button', { name: 'Edit room' }).focus();
      await page.keyboard.press('Enter');
      const edit = pane.getByRole('complementary', { name: 'Edit room' });
      await edit.getByLabel('Purpose').waitFor();
      await edit.getByRole('heading', { name: 'Edit room' }).scrollIntoViewIfNeeded();
      await check(page, `room-edit-${tag}`);
      await context.close();
    });

    test(`the settings editors, an open select, the local runner's switch and the desktop viewer at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      const computer = serveComputer(fake, 'a1');
      const alpha = { ...ROSTER[0], routes: { desktop: computer.desktop.route }, launch_config: { env: { VRELL_DESKTOP_ENABLED: '1' } } };
      fake.answer('/agents/deployments', { body: [alpha, ...ROSTER.slice(1)] });
      fake.answer('/agents/deployments/a1', { body: alpha });
      computer.desktop.tokens.push({ token: 'desk-1', expires_at: '2099-01-01T00:00:00Z', width: 1600, height: 900 });
      fake.answer('/agents/deployments/a1/files/token', { body: { url: 'https://files.example/_reef', token: 'ft-1', expires_at: '2099-01-01T00:00:00Z' } });
      const network = { mode: 'system', proxy_url: null, no_proxy: null };
      const changing = { runner_id: null, supported: true, available: true, preference_enabled: true, enabled: true, state: 'starting', error: null, modes: ['native'], mode: 'native', distributions: [], selected_distribution: null };
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme,
        standIn: {
          acp_credentials: { api_base: fake.apiBase, token: 'tok1' }, 'plugin:deep-link|get_current': null,
          auth_status: { signed_in: true, api_base: fake.apiBase },
          get_network_settings: { saved: network, active: network, restart_required: true, error: null, supported: true },
          runner_status: changing,
          runner_logs: { entries: [], skipped: 0, limited: false, unavailable: null },
        },
      });
      const pane = page.getByTestId('pane');
      await openAlpha(page, phone);

      // The inspector's tool mode, open; then the desktop preview and its viewer.
      await page.getByRole('button', { name: 'Toggle details' }).click();
      const inspector = page.getByTestId('inspector');
      await inspector.getByRole('tab', { name: 'Details' }).click();
      await inspector.getByTestId('tools-mode').getByRole('combobox', { name: 'Tools' }).click();
      await page.getByRole('listbox').waitFor();
      await page.waitForTimeout(200);
      await check(page, `inspector-tools-open-${tag}`, { allow: ['aria-hidden-focus'] });
      await page.keyboard.press('Escape');
      await page.getByRole('listbox').waitFor({ state: 'detached' });
      await inspector.getByRole('tab', { name: 'Computer' }).click();
      await inspector.getByTestId('desktop-status').getByText('Connected', { exact: true }).waitFor();
      // The agent's desktop page is its own, on its own origin: the frame is judged, not its page.
      const desktopPage = { exclude: ['iframe[title$="desktop preview"]', 'iframe[title$=" desktop"]'] };
      await check(page, `inspector-desktop-preview-${tag}`, desktopPage);
      await inspector.getByRole('button', { name: 'Open Alpha desktop' }).click();
      const viewer = page.getByTestId('desktop-dialog');
      await viewer.getByRole('button', { name: 'Take control' }).waitFor();
      // The pointer that opened it leaves its buttons, and its entrance (a fade) ends before its colours are read.
      await page.mouse.move(1, 1);
      await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished)));
      await page.waitForTimeout(100);
      await check(page, `dialog-desktop-${tag}`, desktopPage);
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Toggle details' }).click();

      // The local runner while it starts: on, "mixed", with a spinner.
      await go(page, phone, 'Runners');
      await pane.getByRole('button', { name: 'Local runner settings' }).click();
      const local = page.getByRole('dialog', { name: 'Local runner settings' });
      await local.getByTestId('runner-state').filter({ hasText: 'starting' }).waitFor();
      await page.waitForTimeout(250);
      await check(page, `local-runner-starting-${tag}`);
      await page.keyboard.press('Escape');
      await local.waitFor({ state: 'detached' });

      // Settings › Network with the backend editor open.
      if (phone && !(await page.getByTestId('nav').isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
      await page.getByRole('button', { name: 'Account menu' }).click();
      await page.getByRole('menuitem', { name: 'Settings' }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.getByRole('tab', { name: 'Network' }).click();
      await settings.getByRole('button', { name: 'Change backend' }).click();
      await settings.getByRole('textbox', { name: 'Backend' }).waitFor();
      await check(page, `settings-network-editor-${tag}`);
      await page.keyboard.press('Escape');
      await context.close();
    });

    test(`the inspector's screens and dialogs, integrations, scheduled jobs and a workspace at ${tag}`, { skip }, async () => {
      const { fake } = await backend();
      fake.answer('/integrations/connections', { body: [
        { name: 'github', display_name: 'GitHub', connected: true, description: 'Code, issues and pull requests', categories: ['Developer tools'], connection: { connection_id: 'g1', label: 'work' }, connections: [{ connection_id: 'g1', label: 'work' }, { connection_id: 'g2' }] },
        { name: 'notion', display_name: 'Notion', connected: false, description: 'Docs and wikis', categories: ['Docs'] },
        { name: 'gmail-imap', display_name: 'Gmail', connected: false },
      ] });
      fake.answer('/routines', { body: { routines: [{ id: 'rt1', agent_id: 'a1', name: 'Morning triage', prompt: 'Summarise the inbox and list what needs an answer today', cron: '30 8 * * 1-5', enabled: true, next_run_at: '2026-01-05T08:30:00Z' }] } });
      fake.answer('/agents/deployments/a1/secrets', { body: { names: ['GH_TOKEN', 'API_KEY'] } });
      fake.answer('/workspaces/w1/files', { body: { files: [{ path: 'papers/a.md', display_name: 'Paper A' }, { path: 'intro.md', summary: 'Start here' }] } });
      fake.answer('/workspaces/w1/files/intro.md', { body: { title: 'Intro', summary: 'Start here', content: '# Welcome' } });
      fake.answer('/workspaces/w1/grants', { body: [{ id: 'g1', subject_type: 'agent', subject_id: 'a1', role: 'viewer' }, { id: 'g2', subject_type: 'user', subject_id: 'u1', subject_name: 'Ada Lovelace', role: 'owner' }] });
      const { page, context } = await openPage(browser, fake.origin, { viewport, colorScheme: theme, storage: signedIn(fake) });
      // The routines base is the backend's, not a page of the app.
      await page.route(`${fake.origin}/routines**`, (route) => route.continue());
      const pane = page.getByTestId('pane');
      await openAlpha(page, phone);

      // The inspector: scheduled jobs under Sessions and their editor, agent settings, advanced
      // settings and their three dialogs, the soul editor.
      await page.getByRole('button', { name: 'Toggle details' }).click();
      const inspector = page.getByTestId('inspector');
      await inspector.getByRole('tab', { name: 'Sessions' }).click();
      await inspector.getByTestId('routine-list').getByText('Morning triage').waitFor();
      await inspector.getByTestId('routines').scrollIntoViewIfNeeded();
      await check(page, `inspector-routines-${tag}`);
      await inspector.getByRole('button', { name: 'New Scheduled Job +' }).click();
      await inspector.getByTestId('routine-editor').waitFor();
      await check(page, `inspector-routine-editor-${tag}`);
      await inspector.getByRole('button', { name: 'Cancel' }).click();
      await inspector.getByRole('button', { name: 'Agent settings' }).click();
      await inspector.getByTestId('agent-settings').waitFor();
      await check(page, `inspector-agent-settings-${tag}`);
      await inspector.getByRole('button', { name: /^Advanced settings/ }).click();
      await inspector.getByTestId('advanced-settings').waitFor();
      await check(page, `inspector-advanced-${tag}`);
      for (const [button, shot] of [['Change runtime', 'runtime'], ['Change avatar', 'avatar'], ['Change voice', 'voice']]) {
        await inspector.getByRole('button', { name: button, exact: true }).click();
        const dialog = page.getByRole('dialog', { name: button });
        await dialog.waitFor();
        if (shot === 'runtime') await dialog.getByRole('button', { name: 'Add env' }).waitFor();
        await page.waitForTimeout(250);
        await check(page, `dialog-${shot}-${tag}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      }
      await inspector.getByRole('button', { name: /^← / }).click();
      await inspector.getByRole('button', { name: /^← / }).click();
      await inspector.getByRole('tab', { name: 'Details' }).click();
      await inspector.getByTestId('soul-card').click();
      await inspector.getByTestId('soul-editor').getByRole('button', { name: 'Edit instructions' }).waitFor();
      await check(page, `inspector-soul-${tag}`);
      await inspector.getByRole('button', { name: /^← / }).click();
      await inspector.getByTestId('github-pat').getByRole('button', { name: 'View' }).click();
      await page.getByRole('dialog', { name: 'Personal access token' }).waitFor();
      await check(page, `dialog-access-token-${tag}`);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Toggle details' }).click();

      // A workspace with its files, a document preview and its access lists.
      await go(page, phone, 'Workspaces');
      await pane.getByRole('button', { name: 'Team docs' }).click();
      await pane.getByTestId('workspace-detail').getByRole('button', { name: 'intro.md', exact: true }).click();
      await pane.getByTestId('document-preview').getByText('# Welcome').waitFor();
      await pane.getByTestId('workspace-access').getByText('Ada Lovelace').waitFor();
      await check(page, `workspace-detail-${tag}`);

      // Settings › Integrations: the list, the marketplace, a provider and Gmail's form.
      if (phone && !(await page.getByTestId('nav').isVisible())) await page.getByRole('button', { name: 'Toggle navigation' }).click();
      await page.getByRole('button', { name: 'Account menu' }).click();
      await page.getByRole('menuitem', { name: 'Settings' }).click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.getByRole('tab', { name: 'Integrations' }).click();
      const integrations = settings.getByRole('region', { name: 'Integrations' });
      await integrations.getByRole('list', { name: 'Connected' }).waitFor();
      await check(page, `integrations-list-${tag}`);
      await integrations.getByRole('button', { name: 'Marketplace' }).click();
      await settings.getByTestId('marketplace').waitFor();
      await check(page, `integrations-marketplace-${tag}`);
      await settings.getByTestId('marketplace').locator('[data-provider=github]').getByRole('button').click();
      await settings.getByTestId('provider-detail').waitFor();
      await check(page, `integrations-provider-${tag}`);
      await settings.getByRole('button', { name: 'Back to Marketplace' }).click();
      await settings.getByTestId('marketplace').locator('[data-provider=gmail-imap]').getByRole('button').click();
      await settings.getByLabel('Gmail address').waitFor();
      await check(page, `integrations-gmail-${tag}`);
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      await context.close();
    });

    // The workbench with panes, its add menu and session dialogs (Escape closes each), Start
    // something with an agent's tasks, and the search inside sessions with the find bar it opens.
    test(`the workbench and the searches at ${tag}`, { skip }, async () => {
      const { fake, agent } = await backend();
      const titles = { s1: 'Release notes', s2: 'Inbox triage', s3: 'Quarterly plan', s4: 'Old draft' };
      for (const [id, title] of Object.entries(titles)) {
        agent.sessions.set(id, { model: 'm1', mode: 'ask' });
        fake.routeSession(id);
        fake.answer(`/agents/sessions/${id}`, { body: { id, agent_id: 'a1', title, updated_at: '2026-01-01T00:00:00Z' } });
      }
      for (let seq = 1; seq <= 4; seq++) {
        agent.rows.push({ session_id: 's1', seq, role: 'user', acp: { method: 'session/prompt', params: { prompt: [{ type: 'text', text: `release step ${seq}` }] } } });
      }
      fake.answer('/agents/sessions', {
        handle(request) {
          const agentId = new URLSearchParams(request.query).get('agent_id');
          const items = [{ id: 's9', agent_id: 'a1', title: 'Weekly digest', updated_at: '2026-01-02T00:00:00Z' },
            ...Object.entries(titles).map(([id, title]) => ({ id, agent_id: 'a1', title }))];
          return { body: { items: items.filter((i) => !agentId || i.agent_id === agentId), has_more: false, next_cursor: null } };
        },
      });
      fake.answer('/agents/sessions/s1/budgets', { body: { settings: { token_limit: 1000, agent_turn_limit: null, effective_token_limit: 50000, effective_agent_turn_limit: 25, editable: true } } });
      fake.answer('/routines', { body: { routines: [{ id: 'j1', agent_id: 'a1', name: 'Morning triage', prompt: 'Triage the inbox', cron: '0 9 * * 1-5', enabled: true }] } });
      fake.answer('/agents/memory/search', { body: { items: [{ session_id: 's1', agent_id: 'a1', score: 0.9, text: 'assistant: the release plan\nsecond line' }] } });
      fake.answer('/agents/sessions/search', { body: { items: [{ session_id: 's1', agent_id: 'a1', seq: 3, text: 'release step 3' }], has_more: false, next_cursor: null } });
      const panes = [['s1', 'chat'], ['s2', 'chat'], ['s3', 'desktop'], ['s4', 'chat', true]]
        .map(([sessionId, view, minimized = false]) => ({ agentId: 'a1', sessionId, view, minimized }));
      const { page, context } = await openPage(browser, fake.origin, {
        viewport, colorScheme: theme, storage: {
          ...signedIn(fake),
          'desktop-ng-active-panes': JSON.stringify(panes),
          'desktop-ng-last-place': JSON.stringify({ agentId: null, home: false, view: 'active' }),
        },
      });
      // The routines base shares no prefix the page's server sends on to the backend.
      await page.route(`${fake.origin}/routines**`, (route) => route.continue());
      const active = page.getByTestId('active');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=active] [data-testid=chat][data-phase=ready]').length === 2);
      await active.getByText('Desktop is off for Alpha.', { exact: false }).waitFor();
      await check(page, `active-panes-${tag}`);

      await active.getByRole('button', { name: 'Start or add a session' }).click();
      const add = page.getByRole('menu', { name: 'Start or add a session' });
      await add.getByRole('menuitem', { name: 'Weekly digest · Alpha' }).waitFor();
      await check(page, `active-add-menu-${tag}`, { allow: ['aria-hidden-focus'] });
      await page.keyboard.press('Escape');
      await add.waitFor({ state: 'detached' });

      const first = active.locator('[data-pane="a1:s1"]');
      await first.getByRole('button', { name: 'Session settings' }).click();
      const settings = page.getByRole('dialog', { name: 'Session settings' });
      await settings.getByText('Default: 50,000 tokens').waitFor();
      await check(page, `dialog-session-settings-${tag}`);
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      await first.getByRole('button', { name: 'Rename session' }).click();
      const edit = page.getByRole('dialog', { name: 'Edit session' });
      await edit.getByTestId('session-name').getByText('Release notes').waitFor();
      await check(page, `dialog-edit-session-${tag}`);
      await page.keyboard.press('Escape');
      await edit.waitFor({ state: 'detached' });

      await go(page, phone, 'Start something');
      await page.getByRole('list', { name: 'Use an existing agent' }).getByRole('button', { name: 'Alpha' }).click();
      await page.getByRole('group', { name: 'Tasks for Alpha' }).getByRole('button', { name: 'Morning triage' }).waitFor();
      await check(page, `start-tasks-${tag}`);

      await page.keyboard.press('Control+Shift+F');
      const content = page.getByRole('dialog', { name: 'Search all sessions' });
      await content.getByLabel('Search session transcripts and memory').fill('release');
      const hit = content.getByRole('region', { name: 'Transcript matches' }).getByRole('button', { name: /Release notes/ });
      await hit.waitFor();
      await check(page, `content-search-${tag}`);
      await hit.click();
      await page.getByTestId('find-status').getByText('1 of 1').waitFor();
      await check(page, `find-bar-${tag}`);
      await context.close();
    });

  }
}

// The workbench in chromium against the fake backend and an ACP SDK agent: five stored panes hold
// three conversations, focus mode, session settings, renaming and history import, and Activity.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

const SESSIONS = ['s1', 's2', 's3', 's4', 's5'];

/** A session's record route: GET answers the record, PATCH runs `patch(body)` (default: merge). */
function sessionRoute(fake, agent, id, record) {
  const state = { record: { id, agent_id: 'a1', ...record }, patches: [], patch: null };
  fake.answer(`/agents/sessions/${id}`, {
    handle(request) {
      if (request.method !== 'PATCH') return { body: state.record };
      const body = JSON.parse(request.body.toString('utf8'));
      state.patches.push(body);
      const answer = state.patch?.(body);
      if (answer) return answer;
      state.record = { ...state.record, ...body };
      return { body: state.record };
    },
  });
  return state;
}

test('five panes hold three conversations; focus mode, session settings, rename, import and Activity', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  const routes = {};
  for (const [i, id] of SESSIONS.entries()) {
    agent.sessions.set(id, { model: 'm1', mode: 'ask' });
    fake.routeSession(id);
    routes[id] = sessionRoute(fake, agent, id, { title: `Session ${i + 1}` });
  }
  const stored = [
    ...SESSIONS.map((sessionId) => ({ agentId: 'a1', sessionId, view: 'chat', minimized: false })),
    { agentId: 'a1', sessionId: 's6', view: 'logs', minimized: 'yes' },
    { agentId: 'a1', view: 'chat' },
  ];
  // s6 reads as a visible chat pane: an unknown view is chat, minimized only when exactly true.
  agent.sessions.set('s6', { model: 'm1', mode: 'ask' });
  fake.routeSession('s6');
  routes.s6 = sessionRoute(fake, agent, 's6', { title: 'Session 6' });
  const { page, context } = await openPage(suite.browser, fake.origin, {
    storage: {
      ...signedIn(fake),
      'desktop-ng-active-panes': JSON.stringify(stored),
      'desktop-ng-last-place': JSON.stringify({ agentId: null, home: false, view: 'active' }),
    },
  });
  const active = page.getByTestId('active');
  await active.waitFor();
  const panes = active.locator('article[data-pane]');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=active] [data-testid=chat][data-phase=ready]').length === 3);
  assert.deepEqual(await panes.evaluateAll((l) => l.map((p) => p.dataset.pane)), [...SESSIONS, 's6'].map((s) => `a1:${s}`));
  assert.deepEqual(await panes.evaluateAll((l) => l.map((p) => p.dataset.live)), ['1', '1', '1', '0', '0', '0']);
  assert.equal(await active.locator('[data-focused="1"]').getAttribute('data-pane'), 'a1:s1');
  assert.equal(fake.sockets.filter((s) => s.path === '/ws/acp').length, 3, 'three ACP connections for six chat panes');
  assert.deepEqual(agent.log.filter((l) => l.method === 'session/resume').map((l) => l.sessionId).sort(), ['s1', 's2', 's3']);
  await page.screenshot({ path: `${artifacts}/frontend_workbench.png` });

  // F toggles focus mode (not while typing); Escape leaves it.
  await page.getByTestId('active').getByRole('heading', { name: 'Active' }).click();
  await page.keyboard.press('f');
  await active.getByRole('heading', { name: 'Focus mode · Esc to return' }).waitFor();
  assert.equal(await panes.count(), 1);
  await page.keyboard.press('Escape');
  await active.getByRole('heading', { name: 'Active' }).waitFor();
  assert.equal(await panes.count(), 6);
  await active.locator('[data-pane="a1:s1"]').getByLabel('Message').focus();
  await page.keyboard.type('f');
  assert.equal(await active.getAttribute('data-focus-mode'), '0');
  assert.equal(await active.locator('[data-pane="a1:s1"]').getByLabel('Message').inputValue(), 'f');

  // Switching to a preview pane makes it live; at most three conversations stay live.
  await active.locator('[data-pane="a1:s5"]').getByRole('button', { name: 'Switch to this session' }).click();
  await active.locator('[data-pane="a1:s5"] [data-testid=chat][data-phase=ready]').waitFor();
  assert.deepEqual(await panes.evaluateAll((l) => l.map((p) => p.dataset.live)), ['1', '1', '0', '0', '1', '0']);

  // Session settings: "1e3" is refused; only the changed field is sent.
  fake.answer('/agents/sessions/s2/budgets', {
    handle: (request) => (request.method === 'PATCH' ? { body: {} } : {
      body: { settings: { token_limit: 1000, agent_turn_limit: null, effective_token_limit: 50000, effective_agent_turn_limit: 25, editable: true } },
    }),
  });
  const s2 = active.locator('[data-pane="a1:s2"]');
  await s2.getByRole('button', { name: 'Session settings' }).click();
  const settings = page.getByRole('dialog', { name: 'Session settings' });
  await settings.getByText('Default: 50,000 tokens').waitFor();
  await settings.getByText('Default: 25 agent turns').waitFor();
  const budget = settings.getByLabel('Token budget value');
  assert.equal(await budget.inputValue(), '1000');
  await budget.fill('1e3');
  await settings.getByRole('button', { name: 'Save' }).click();
  await settings.getByText('Token limit must be a nonnegative integer.').waitFor();
  await budget.fill(' 1000 ');
  await settings.getByRole('radio', { name: 'Custom' }).check();
  await settings.getByLabel('Agent turns value').fill('30');
  await settings.getByRole('button', { name: 'Save' }).click();
  await settings.waitFor({ state: 'detached' });
  const budgetWrites = fake.requestsTo('/agents/sessions/s2/budgets').filter((r) => r.method === 'PATCH');
  assert.deepEqual(budgetWrites.map((r) => JSON.parse(r.body.toString())), [{ agent_turn_limit: 30 }]);
  await s2.getByRole('button', { name: 'Session settings' }).click();
  await settings.getByRole('radio', { name: 'Budget' }).waitFor();
  await settings.getByLabel('Token budget value').fill('');
  await settings.getByRole('button', { name: 'Save' }).click();
  await settings.waitFor({ state: 'detached' });
  assert.deepEqual(JSON.parse(fake.requestsTo('/agents/sessions/s2/budgets').filter((r) => r.method === 'PATCH')[1].body.toString()), { token_limit: null });

  // A rename shows at once and reverts when its save fails; an import after a failed name save is not queued.
  let release;
  routes.s3.patch = () => ({ status: 500, body: { detail: 'title store down' }, gate: new Promise((r) => { release = r; }) });
  const s3 = active.locator('[data-pane="a1:s3"]');
  await s3.getByRole('button', { name: 'Rename session' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit session' });
  await edit.getByRole('button', { name: 'Name' }).click();
  await edit.getByPlaceholder('New session').fill('Renamed');
  await edit.getByPlaceholder('New session').press('Enter');
  await s3.locator('strong', { hasText: 'Renamed' }).waitFor();
  release();
  await s3.locator('strong', { hasText: 'Session 3' }).waitFor();
  await edit.getByRole('alert').filter({ hasText: 'title store down' }).waitFor();
  routes.s3.patch = () => ({ status: 500, body: { detail: 'title store down' } });
  await edit.getByRole('button', { name: 'Name' }).click();
  await edit.getByPlaceholder('New session').fill('Again');
  await edit.getByRole('button', { name: 'Import history' }).click();
  await edit.getByText('Name could not be saved; history import was not queued. ', { exact: false }).waitFor();
  assert.equal(fake.requestsTo('/agents/sessions/s3/import').length, 0);
  // A blank name makes the session untitled; then the import is queued.
  routes.s3.patch = null;
  fake.answer('/agents/sessions/s3/import', { body: { status: 'queued' } });
  await edit.getByRole('button', { name: 'Name' }).click();
  await edit.getByPlaceholder('New session').fill('   ');
  await edit.getByRole('button', { name: 'Import history' }).click();
  await edit.getByText('History import queued.').waitFor();
  assert.deepEqual(routes.s3.patches.at(-1), { title: null });
  assert.equal(fake.requestsTo('/agents/sessions/s3/import').length, 1);
  await s3.locator('strong', { hasText: 'New session' }).waitFor();
  await edit.getByRole('button', { name: 'Close' }).click();

  // An approval in a pane is a needs-you item; opening it keeps it; "Mark resolved" writes it down.
  const s1 = active.locator('[data-pane="a1:s1"]');
  await s1.getByLabel('Message').fill('touch');
  await s1.getByRole('button', { name: 'Send' }).click();
  await s1.getByRole('group', { name: 'touch a file' }).waitFor();
  await s1.locator('[data-dot=warning]').waitFor();
  await page.getByRole('button', { name: 'Activity' }).click();
  const activity = page.getByTestId('activity');
  const item = activity.locator('li', { hasText: 'touch a file' });
  await item.locator('.hint', { hasText: /^Approval \d\d:\d\d/ }).waitFor();
  await item.getByRole('button').first().click();
  await active.waitFor();
  await page.getByRole('button', { name: 'Activity' }).click();
  await activity.getByRole('button', { name: 'Mark resolved: touch a file' }).click();
  await activity.getByText('Marked resolved').waitFor();
  await activity.getByText('Nothing needs you. Approvals, questions and failed runs show up here.').waitFor();
  for (const deadline = Date.now() + 30_000; !routes.s1.patches.length;) {
    assert.ok(Date.now() < deadline, 'needs_you_resolved never written');
    await new Promise((r) => setTimeout(r, 50));
  }
  const resolved = routes.s1.patches[0].meta.needs_you_resolved;
  assert.equal(resolved.length, 1);
  assert.match(resolved[0], /^approval:a1:s1:/);
  await page.screenshot({ path: `${artifacts}/frontend_activity.png` });

  // The stored list keeps session panes only, with their views.
  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('desktop-ng-active-panes')));
  assert.deepEqual(kept.map((p) => `${p.sessionId}:${p.view}:${p.minimized}`), ['s1:chat:false', 's2:chat:false', 's3:chat:false', 's4:chat:false', 's5:chat:false', 's6:chat:false']);
  await context.close();
});

test('the conversation header: the bell lists what needs you; the budget panel sends only changed fields', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  const { page, context } = await openPage(suite.browser, fake.origin, {
    storage: { ...signedIn(fake), 'desktop-ng-last-place': JSON.stringify({ agentId: 'a1', home: false, view: 'chat' }) },
  });
  const chat = page.locator('[data-testid=pane] > [data-testid=chat]');
  await chat.and(page.locator('[data-phase=ready]')).waitFor();
  const header = chat.getByTestId('conversation-header');
  await header.getByRole('button', { name: 'Needs you: 0 unresolved item(s)' }).click();
  const bell = page.getByRole('dialog', { name: 'Needs you' });
  await bell.getByText('Nothing needs you', { exact: true }).waitFor();
  await bell.getByText('Approvals, questions, and failed runs will appear here. Opening an item never marks it resolved.').waitFor();
  await header.getByRole('button', { name: 'Needs you: 0 unresolved item(s)' }).click();
  await bell.waitFor({ state: 'detached' });
  const options = page.getByRole('dialog', { name: 'Conversation options' });

  await chat.getByLabel('Message').fill('touch');
  await chat.getByRole('button', { name: 'Send' }).click();
  await chat.getByRole('group', { name: 'touch a file' }).waitFor();
  const sid = agent.log.find((l) => l.method === 'session/new').sessionId;

  // The budget panel: filled from the stored values; "1e3" refused; only the changed field sent, then read again.
  const stored = { token_limit: 1000, agent_turn_limit: null, effective_token_limit: 50000, effective_agent_turn_limit: 25, editable: true };
  fake.answer(`/agents/sessions/${sid}/budgets`, {
    handle(request) {
      if (request.method === 'PATCH') Object.assign(stored, JSON.parse(request.body.toString()));
      return { body: { settings: stored } };
    },
  });
  const budgetRequests = (method) => fake.requestsTo(`/agents/sessions/${sid}/budgets`).filter((r) => r.method === method);
  await header.getByRole('button', { name: 'Conversation options' }).click();
  await options.getByRole('button', { name: 'Session budget' }).click();
  const panel = options.getByRole('group', { name: 'Standalone session budget' });
  const tokens = panel.getByLabel('Token limit');
  const turns = panel.getByLabel('Agent turn limit');
  const valueIs = async (input, value) => {
    for (const deadline = Date.now() + 30_000; (await input.inputValue()) !== value;) {
      assert.ok(Date.now() < deadline, `never ${value}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  await valueIs(tokens, '1000');
  assert.equal(await turns.inputValue(), '');
  assert.equal(await turns.getAttribute('placeholder'), 'Platform default');
  await tokens.fill('1e3');
  await panel.getByRole('button', { name: 'Save settings' }).click();
  await panel.getByRole('alert').filter({ hasText: 'Token limit must be a nonnegative integer.' }).waitFor();
  assert.equal(budgetRequests('PATCH').length, 0);
  await tokens.fill(' 1000 ');
  await turns.fill('30');
  const reads = budgetRequests('GET').length;
  await panel.getByRole('button', { name: 'Save settings' }).click();
  await fake.waitForRequests(`/agents/sessions/${sid}/budgets`, reads + 2);
  assert.deepEqual(budgetRequests('PATCH').map((r) => JSON.parse(r.body.toString())), [{ agent_turn_limit: 30 }]);
  assert.equal(budgetRequests('GET').length, reads + 1);
  await valueIs(turns, '30');
  assert.equal(await panel.getByRole('alert').count(), 0);
  // A failed save shows the classified text; a read-only record offers no save.
  fake.answerOnce(`/agents/sessions/${sid}/budgets`, { status: 500, body: { detail: 'budget store down' } });
  await turns.fill('');
  await panel.getByRole('button', { name: 'Save settings' }).click();
  await panel.getByRole('alert').waitFor();
  stored.editable = false;
  await options.getByRole('button', { name: 'Session budget' }).click();
  await options.getByRole('button', { name: 'Session budget' }).click();
  await turns.and(page.locator('[readonly]')).waitFor();
  assert.equal(await tokens.getAttribute('readonly'), '');
  assert.equal(await panel.getByRole('button', { name: 'Save settings' }).count(), 0);
  await header.getByRole('button', { name: 'Conversation options' }).click();

  // The approval is in the bell; opening its session keeps it; "Mark resolved" writes it down.
  await header.getByRole('button', { name: 'Needs you: 1 unresolved item(s)' }).waitFor();
  await header.getByRole('button', { name: 'Needs you: 1 unresolved item(s)' }).click();
  await bell.locator('li', { hasText: 'touch a file' }).getByRole('button', { name: 'Open session' }).click();
  await page.getByTestId('active').locator(`[data-pane="a1:${sid}"]`).waitFor();
  await page.getByRole('button', { name: 'Activity' }).click();
  await page.getByTestId('activity').locator('li', { hasText: 'touch a file' }).waitFor();
  await page.getByTestId('roster').getByRole('button').first().click();
  await header.getByRole('button', { name: 'Needs you: 1 unresolved item(s)' }).click();
  await bell.locator('li', { hasText: 'touch a file' }).getByRole('button', { name: 'Mark resolved' }).click();
  await bell.getByText('Nothing needs you', { exact: true }).waitFor();
  await header.getByRole('button', { name: 'Needs you: 0 unresolved item(s)' }).waitFor();
  for (const deadline = Date.now() + 30_000; !fake.requestsTo(`/agents/sessions/${sid}`).some((r) => r.method === 'PATCH' && r.complete);) {
    assert.ok(Date.now() < deadline, 'needs_you_resolved never written');
    await new Promise((r) => setTimeout(r, 50));
  }
  const patch = fake.requestsTo(`/agents/sessions/${sid}`).find((r) => r.method === 'PATCH');
  assert.match(JSON.parse(patch.body.toString()).meta.needs_you_resolved[0], new RegExp(`^approval:a1:${sid}:`));
  await page.screenshot({ path: `${artifacts}/frontend_conversation_header.png` });
  await context.close();
});

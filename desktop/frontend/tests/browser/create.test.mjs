// "New agent" in chromium against the fake backend: a custom role's focus feeds the drafted soul;
// with the large slots full the hosted agent gets `medium`; a failed workspace grant is ignored and the agent
// started; a hosted creation refused for capacity says so in the form and in a banner; its first task is sent once its conversation opens. The home's described agent (its
// placement options veto a runner without one; hosted, it gets the largest free size), then
// "Start something": an agent's tasks fill the draft, which opens a new session unsent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

// The fake's agent list: a POST creates the agent `id` in `state`; a created agent is provisioned
// by the next read (CREATING turns STOPPED), so a start waits until it is stopped.
function answerDeployments(fake, roster, id, state) {
  fake.answer('/agents/deployments', {
    handle(r) {
      if (r.method === 'POST') {
        const body = JSON.parse(r.body.toString());
        const agent = { id, name: body.name, handle: body.handle, runtime: body.runtime, size: body.size, state };
        roster.push(agent);
        return { status: 201, body: agent };
      }
      const listed = roster.map((a) => ({ ...a }));
      for (const a of roster) if (a.state === 'CREATING') a.state = 'STOPPED';
      return { body: listed };
    },
  });
}

test('create a hosted agent: medium when large is full, a failed grant ignored, started, first task sent', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const roster = [{ id: 'a0', name: 'Old', state: 'STOPPED', runtime: 'codex', handle: 'nova' }];
  answerDeployments(fake, roster, 'a1', 'CREATING');
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'large', free: 0, total: 1 }, { tier: 'medium', free: 1, total: 2 }] } });
  fake.answer('/workspaces', { body: { items: [{ id: 'w1', name: 'Team docs' }] } });
  fake.answer('/workspaces/w1/grants', { status: 500, body: { detail: 'grant store down' } });
  fake.answer('/agents/deployments/a1/start', {
    handle() {
      roster[1].state = 'RUNNING';
      return { body: roster[1] };
    },
  });
  serveEvents(fake);
  const agent = serveAcpAgent(fake, { agentId: 'a1' });

  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'New agent' }).click();
  const form = page.getByRole('region', { name: 'New agent' });
  assert.notEqual(await form.getByLabel('Display name').inputValue(), 'nova');
  assert.match(await form.getByLabel('Agent name').inputValue(), /^[a-z]+-[a-z]+-agent$/);
  await form.getByRole('combobox', { name: 'Workspace' }).click();
  await page.getByRole('option', { name: 'Team docs' }).click();
  // A custom role with its focus, and the soul drafted from them.
  const drafts = [];
  fake.answer('/v1/chat/completions', {
    handle: (request) => {
      drafts.push(JSON.parse(request.body.toString()));
      return { body: { choices: [{ message: { content: JSON.stringify({ soul: 'Triage the inbox first.' }) } }] } };
    },
  });
  // The inference call lives on the API root, beside the app's own pages.
  await page.route(`${fake.origin}/v1/**`, (route) => route.continue());
  await form.getByRole('combobox', { name: 'Role', exact: true }).click();
  await page.getByRole('option', { name: 'Something else' }).click();
  await form.getByLabel('Role identifier').fill('triage-lead');
  await form.getByLabel('Role focus for instruction drafting').fill('mail before meetings');
  await form.getByRole('button', { name: 'Draft with AI' }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="Agent soul"]').value !== '');
  assert.equal(await form.getByLabel('Agent soul').inputValue(), 'Triage the inbox first.');
  const facts = JSON.parse(drafts[0].messages[1].content.split('\n').slice(1).join('\n'));
  assert.deepEqual([facts.role, facts.roleFocus, facts.runtime], ['triage-lead', 'mail before meetings', 'OpenCode']);
  await form.getByLabel('First task').fill('hello');
  await form.getByRole('button', { name: 'Create and start' }).click();

  // Once, though history is read while the turn sent at open streams its reply.
  await page.getByTestId('transcript').getByText('Hello there').waitFor({ timeout: 60000 });
  await page.locator('[data-testid="chat"][data-busy="0"]').waitFor();
  assert.equal(await page.getByTestId('transcript').locator('li[data-role="user"]').count(), 1);
  assert.equal(await page.getByTestId('transcript').getByText('Hello there').count(), 1);
  assert.deepEqual(await page.locator('.banner[data-issue-id]').allTextContents(), []);
  const created = JSON.parse(fake.requests.find((r) => r.method === 'POST' && r.path === '/agents/deployments').body.toString());
  assert.equal(created.size, 'medium');
  assert.deepEqual(created.meta, { soul: 'Triage the inbox first.', role: 'triage-lead' });
  assert.equal(created.runtime, 'opencode');
  assert.equal(fake.requestsTo('/agents/deployments/a1/start').length, 1);
  assert.deepEqual(JSON.parse(fake.requestsTo('/workspaces/w1/grants')[0].body.toString()), { subject_type: 'agent', subject_id: 'a1', role: 'contributor' });
  const prompts = agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.prompt.map((b) => b.text).join(''));
  assert.deepEqual(prompts, ['hello']);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quellan-first-run:a1')), null);
  await page.screenshot({ path: `${artifacts}/frontend_create.png`, fullPage: true });
});

test('a hosted creation refused for capacity: the form gives the issue\'s title and detail, a banner reports it', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const roster = [{ id: 'a0', name: 'Old', state: 'STOPPED', runtime: 'codex' }];
  fake.answer('/agents/deployments', {
    handle(r) {
      if (r.method === 'POST') return { status: 429, body: { detail: 'All 2 medium agent slots are in use' } };
      return { body: roster };
    },
  });
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'medium', free: 1, total: 2 }] } });
  fake.answer('/workspaces', { body: { items: [] } });
  serveEvents(fake);
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'New agent' }).click();
  const form = page.getByRole('region', { name: 'New agent' });
  await form.getByRole('button', { name: 'Create and start' }).click();
  await form.getByText(/^Medium capacity unavailable\. All 2 Medium agent slots are in use\. Stop or archive an agent/).waitFor();
  const banner = page.locator('.banner[data-issue-id="capacity:account"]');
  await banner.getByText('Medium capacity unavailable').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_create_capacity.png`, fullPage: true });
});

test('describe an agent on the home page: created with the text, started, and the text sent once', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const roster = [{ id: 'a0', name: 'Old', state: 'STOPPED', runtime: 'codex' }];
  fake.answer('/agents/deployments', {
    handle(r) {
      if (r.method === 'POST') {
        const body = JSON.parse(r.body.toString());
        const agent = { id: 'a2', name: body.name, runtime: body.runtime, state: 'CREATING' };
        roster.push(agent);
        return { status: 201, body: agent };
      }
      return { body: roster };
    },
  });
  fake.answer('/agents/deployments/a2', { handle: () => ({ body: roster[1] }) });
  fake.answer('/agents/deployments/a2/start', {
    handle() {
      roster[1].state = 'RUNNING';
      return { body: roster[1] };
    },
  });
  serveEvents(fake);
  const agent = serveAcpAgent(fake, { agentId: 'a2' });
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'Tavrik · your chief of staff' }).click();
  const home = page.getByRole('region', { name: 'Home' });
  await home.getByRole('button', { name: 'A weekly reporting agent' }).click();
  assert.equal(await home.getByLabel('Describe your agent').inputValue(), 'I want an agent to prepare my weekly report');
  // "Advanced": a runner placement without a runner or tag vetoes the launch; back to hosted, it goes.
  fake.answer('/agents/runners', { body: [] });
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'large', free: 0, total: 1 }, { tier: 'medium', free: 2, total: 2 }] } });
  await home.getByRole('button', { name: 'Advanced' }).click();
  await home.getByTestId('placement-hint').getByText('Quellan hosted — We run and manage the computer for you.').waitFor();
  await home.getByRole('radio', { name: 'Local runner' }).check();
  await home.getByText('No runners registered yet; match by tags below.').waitFor();
  await home.getByTestId('placement-hint').getByText('Pick a runner or enter at least one runner tag.').waitFor();
  await home.getByLabel('Describe your agent').fill('hello');
  await home.getByLabel('Describe your agent').press('Enter');
  await home.getByRole('alert').getByText('Pick a runner or enter at least one runner tag.').waitFor();
  assert.equal(fake.requests.filter((r) => r.method === 'POST' && r.path === '/agents/deployments').length, 0);
  await home.getByRole('radio', { name: 'Quellan hosted' }).check();
  await home.getByRole('button', { name: 'Hide advanced' }).click();
  await home.getByLabel('Describe your agent').press('Enter');
  // Once, though history is read while the turn sent at open streams its reply.
  await page.getByTestId('transcript').getByText('Hello there').waitFor({ timeout: 60000 });
  await page.locator('[data-testid="chat"][data-busy="0"]').waitFor();
  assert.equal(await page.getByTestId('transcript').locator('li[data-role="user"]').count(), 1);
  assert.equal(await page.getByTestId('transcript').getByText('Hello there').count(), 1);
  const created = JSON.parse(fake.requests.find((r) => r.method === 'POST' && r.path === '/agents/deployments').body.toString());
  assert.deepEqual([created.runtime, created.meta.soul, created.size, created.runner], ['opencode', 'hello', 'medium', undefined]);
  const prompts = () => agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.prompt.map((b) => b.text).join(''));
  assert.deepEqual(prompts(), ['hello']);

  // "Start something": a task needs an agent; the agent's tasks fill the draft; "Start task" opens
  // a new session whose composer holds the draft, unsent.
  // The list comes as {routines} (the one reader accepts it as well as an array).
  fake.answer('/routines', { body: { routines: [
    { id: 'j1', agent_id: 'a2', name: 'Weekly report', prompt: 'prepare the weekly report', cron: '0 9 * * 1-5', enabled: true },
    { id: 'j2', agent_id: 'a2', name: 'Inbox sweep', prompt: 'sweep the inbox', cron: '0 7 * * *', enabled: false },
  ] } });
  await page.route(`${fake.origin}/routines**`, (route) => route.continue());
  const sessionsBefore = agent.log.filter((l) => l.method === 'session/new').length;
  await page.getByRole('button', { name: 'Start something' }).click();
  const start = page.getByRole('region', { name: 'Start something' });
  assert.equal(await start.getByRole('textbox', { name: 'Task' }).getAttribute('placeholder'), 'Describe a task…');
  await start.getByRole('button', { name: 'Start task' }).click();
  await start.getByText('Choose an agent to start this session. Your draft is saved right where you left it.').waitFor();
  await start.getByRole('list', { name: 'Use an existing agent' }).getByRole('button', { name: created.name }).click();
  assert.equal(await start.getByRole('textbox', { name: 'Task' }).getAttribute('placeholder'), `Give ${created.name} a task…`);
  await start.getByText('Weekdays at 9:00 AM UTC').waitFor();
  await start.getByText('Paused').waitFor();
  assert.equal(new URLSearchParams(fake.requestsTo('/routines')[0].query).get('agent_id'), 'a2');
  await start.getByRole('button', { name: 'Weekly report' }).click();
  assert.equal(await start.getByRole('textbox', { name: 'Task' }).inputValue(), 'prepare the weekly report');
  await start.getByRole('button', { name: 'Start task' }).click();
  const box = page.getByTestId('chat').getByRole('textbox', { name: 'Message' });
  await box.waitFor();
  assert.equal(await box.inputValue(), 'prepare the weekly report');
  // The conversation opens a new session (the stored one was let go) and sends nothing.
  for (const end = Date.now() + 30_000; agent.log.filter((l) => l.method === 'session/new').length <= sessionsBefore;) {
    if (Date.now() > end) throw new Error('no new session');
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(await box.inputValue(), 'prepare the weekly report');
  assert.deepEqual(prompts(), ['hello']);
});

test('a described agent whose start is refused: "Retry" on its issue starts the same agent and sends the text once', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const roster = [];
  fake.answer('/agents/deployments', {
    handle(r) {
      if (r.method === 'POST') {
        const body = JSON.parse(r.body.toString());
        const agent = { id: 'a3', name: body.name, handle: body.handle, runtime: body.runtime, state: 'STOPPED' };
        roster.push(agent);
        return { status: 201, body: agent };
      }
      return { body: roster };
    },
  });
  fake.answer('/agents/deployments/a3', { handle: () => ({ body: roster[0] }) });
  fake.answer('/agents/deployments/a3/start', {
    handle() {
      roster[0].state = 'RUNNING';
      return { body: roster[0] };
    },
  });
  fake.answerOnce('/agents/deployments/a3/start', { status: 400, body: { detail: 'start refused for now' } });
  serveEvents(fake);
  const agent = serveAcpAgent(fake, { agentId: 'a3' });
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'Tavrik · your chief of staff' }).click();
  const home = page.getByRole('region', { name: 'Home' });
  await home.getByLabel('Describe your agent').fill('hello');
  await home.getByLabel('Describe your agent').press('Enter');
  const issue = page.locator('.banner[data-issue-id="lifecycle:a3"]');
  await issue.getByText('Start agent failed').waitFor();
  await issue.getByRole('button', { name: 'Retry' }).click();
  await page.getByTestId('transcript').getByText('Hello there').waitFor({ timeout: 60000 });
  await page.locator('[data-testid="chat"][data-busy="0"]').waitFor();
  assert.equal(await issue.count(), 0);
  assert.equal(fake.requests.filter((r) => r.method === 'POST' && r.path === '/agents/deployments').length, 1);
  assert.equal(fake.requestsTo('/agents/deployments/a3/start').length, 2);
  assert.deepEqual(agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.prompt.map((b) => b.text).join('')), ['hello']);
});

test('Launch Tavrik: pressed twice runs one launch; Tavrik greets with its chips and its launch prompt is never sent', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const T = '5b1c8d3e-0000-4000-8000-000000000001';
  const roster = [];
  fake.answer('/agents/deployments', { handle: () => ({ body: roster }) });
  fake.answer('/agents/deployments/tavrik', {
    handle() {
      const agent = { id: T, name: 'Tavrik', state: 'STOPPED', stopped_at: '2026-01-01T00:00:00Z', slot_type: 'tavrik', runtime: 'opencode' };
      roster.splice(0, roster.length, agent);
      return { status: 201, body: { created: true, deployment: agent } };
    },
  });
  fake.answer(`/agents/deployments/${T}`, { handle: () => ({ body: roster[0] }) });
  fake.answer(`/agents/deployments/${T}/start`, {
    handle() {
      roster[0].state = 'RUNNING';
      return { body: roster[0] };
    },
  });
  serveEvents(fake);
  const agent = serveAcpAgent(fake, { agentId: T });
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'Tavrik · your chief of staff' }).click();
  await page.getByRole('region', { name: 'Home' }).getByRole('button', { name: /Launch Tavrik/ }).dblclick();
  const home = page.getByTestId('agent-home');
  await home.getByText("Hi, I'm Tavrik, your chief of staff.", { exact: false }).waitFor({ timeout: 60000 });
  assert.equal(fake.requestsTo('/agents/deployments/tavrik').length, 1);
  assert.equal(fake.requestsTo(`/agents/deployments/${T}/start`).length, 1);
  assert.equal(await home.getByRole('textbox', { name: 'Task for this agent' }).getAttribute('placeholder'), 'Message Tavrik…');
  await home.getByText('Only you and Tavrik see this chat.').waitFor();
  assert.equal(await page.evaluate((id) => sessionStorage.getItem(`quellan-first-run:${id}`), T), null);
  await home.getByRole('group', { name: 'Tavrik suggestions' }).getByRole('button', { name: 'Catch me up' }).click();
  await home.waitFor({ state: 'detached' });
  for (const end = Date.now() + 30_000; !agent.log.some((l) => l.method === 'session/prompt');) {
    if (Date.now() > end) throw new Error('no prompt');
    await new Promise((r) => setTimeout(r, 20));
  }
  const prompts = agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.prompt.map((b) => b.text).join(''));
  assert.deepEqual(prompts, ['Tavrik, catch me up on everything']);
  await page.screenshot({ path: `${artifacts}/frontend_tavrik.png`, fullPage: true });
});

test('a new agent whose start is refused: the conversation shows the refusal, and the start went through the lifecycle controller', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const roster = [];
  answerDeployments(fake, roster, 'a3', 'CREATING');
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'large', free: 1, total: 1 }] } });
  fake.answer('/workspaces', { body: { items: [] } });
  fake.answer('/agents/deployments/a3/start', { status: 402, body: { detail: 'Out of credits for this month' } });
  serveEvents(fake);
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'New agent' }).click();
  const form = page.getByRole('region', { name: 'New agent' });
  await form.getByRole('button', { name: 'Create and start' }).click();
  // The refusal is the start's outcome in the conversation (and the controller's issue), not swallowed.
  const outcome = page.getByTestId('start-outcome');
  await outcome.waitFor({ timeout: 60000 });
  assert.match(await outcome.textContent(), /Out of credits for this month/);
  await page.locator('[data-issue-id="lifecycle:a3"]').waitFor();
  assert.equal(fake.requestsTo('/agents/deployments/a3/start').length, 1);
});

test('a new agent\'s conversation shows the start\'s steps: "Starting your agent", then "Configuring your agent" after 3 s', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const roster = [];
  answerDeployments(fake, roster, 'a4', 'STOPPED');
  fake.answer('/agents/entitlements', { body: { inventory: [{ tier: 'large', free: 1, total: 1 }] } });
  fake.answer('/workspaces', { body: { items: [] } });
  let release;
  const gate = new Promise((r) => (release = r));
  fake.answer('/agents/deployments/a4/start', {
    handle() {
      roster[0].state = 'STARTING';
      return { body: roster[0], gate };
    },
  });
  serveEvents(fake);
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByRole('button', { name: 'New agent' }).click();
  await page.getByRole('region', { name: 'New agent' }).getByRole('button', { name: 'Create and start' }).click();
  const progress = page.getByTestId('start-progress');
  await progress.getByText('Starting your agent').waitFor({ timeout: 60000 });
  await progress.getByText('Configuring your agent').waitFor({ timeout: 10000 });
  release();
  await context.close();
});

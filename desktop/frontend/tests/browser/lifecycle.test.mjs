// The agent's lifecycle buttons in chromium: every press goes through the lifecycle controller,
// which sends one backend call and stays busy until the roster shows the expected state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

/** A fake whose roster shows `agent.state` as the test sets it; `transition` tells the page. */
async function backend(state) {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const agent = { id: 'a1', name: 'Alpha', state, runtime: 'generic' };
  fake.answer('/agents/deployments', { handle: () => ({ body: [{ ...agent }] }) });
  fake.answer('/agents/deployments/a1', { handle: () => ({ body: { ...agent } }) });
  const sockets = [];
  serveEvents(fake, (ws) => sockets.push(ws));
  const transition = (next) => {
    agent.state = next;
    for (const ws of sockets) ws.send(JSON.stringify({ type: 'deployment.transition', agent_id: 'a1', state: next }));
  };
  return { fake, agent, transition };
}

const bar = (page) => page.getByTestId('agent-actions');
const MENU = 'Agent actions';
/** Every lifecycle action offered: the buttons in the bar, then the entries of its actions menu. */
async function buttons(page) {
  const shown = (await bar(page).getByRole('button').allTextContents()).filter((t) => t !== '');
  const trigger = bar(page).getByRole('button', { name: MENU });
  if (!(await trigger.count())) return shown;
  await trigger.click();
  const items = await page.getByRole('menu').getByRole('menuitem').allTextContents();
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  return [...shown, ...items];
}
/** Presses a lifecycle action, from the bar or from its actions menu. */
async function press(page, name) {
  const direct = bar(page).getByRole('button', { name, exact: true });
  if (await direct.count()) return direct.click();
  await bar(page).getByRole('button', { name: MENU }).click();
  await page.getByRole('menu').getByRole('menuitem', { name }).click();
}

test('Start sends one POST and stays busy until the roster shows RUNNING; Stop likewise until STOPPED', async () => {
  const { fake, transition } = await backend('STOPPED');
  fake.answer('/agents/deployments/a1/start', { body: { id: 'a1', state: 'STARTING' } });
  fake.answer('/agents/deployments/a1/stop', { body: { id: 'a1', state: 'STOPPING' } });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=agent-actions][data-observed=STOPPED]').waitFor();
  assert.deepEqual(await buttons(page), ['Start agent', 'Archive agent', 'Delete agent']);

  await bar(page).getByRole('button', { name: 'Start agent' }).click();
  await page.locator('[data-testid=agent-actions][data-lifecycle=Settling]').waitFor();
  await page.getByTestId('lifecycle-step').getByText('Start…').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_lifecycle_starting.png` });
  // While the start settles only Stop is offered; a roster still STARTING keeps it busy.
  transition('STARTING');
  await page.locator('[data-testid=agent-actions][data-observed=STARTING]').waitFor();
  assert.deepEqual(await buttons(page), ['Stop agent']);
  transition('RUNNING');
  await page.locator('[data-testid=agent-actions][data-lifecycle=Stable][data-observed=RUNNING]').waitFor();
  assert.deepEqual(await buttons(page), ['Stop agent', 'Restart agent', 'Archive agent', 'Delete agent']);
  assert.equal(fake.requestsTo('/agents/deployments/a1/start').length, 1);

  await press(page, 'Stop agent');
  await page.locator('[data-testid=agent-actions][data-lifecycle=Settling]').waitFor();
  transition('STOPPED');
  await page.locator('[data-testid=agent-actions][data-lifecycle=Stable][data-observed=STOPPED]').waitFor();
  assert.equal(fake.requestsTo('/agents/deployments/a1/stop').length, 1);
  await context.close();
});

test('a refused start shows its failure and the lifecycle issue; Retry sends it again and clears both', async () => {
  const { fake, transition } = await backend('STOPPED');
  fake.answer('/agents/deployments/a1/start', { status: 400, body: { detail: 'Image pull failed' } });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await bar(page).getByRole('button', { name: 'Start agent' }).click();
  await page.getByTestId('lifecycle-failure').getByText('Image pull failed').waitFor();
  await page.locator('[data-issue-id="lifecycle:a1"]').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_lifecycle_failed.png` });

  fake.answer('/agents/deployments/a1/start', { body: { id: 'a1', state: 'STARTING' } });
  await page.locator('[data-issue-id="lifecycle:a1"]').getByRole('button', { name: 'Retry' }).click();
  await page.locator('[data-testid=agent-actions][data-lifecycle=Settling]').waitFor();
  assert.equal(await page.locator('[data-issue-id="lifecycle:a1"]').count(), 0);
  transition('RUNNING');
  await page.locator('[data-testid=agent-actions][data-lifecycle=Stable][data-observed=RUNNING]').waitFor();
  assert.equal(fake.requestsTo('/agents/deployments/a1/start').length, 2);
  await context.close();
});

test('an archived agent offers Restore, not Start; Delete asks first and settles when the agent leaves the roster', async () => {
  const { fake, agent, transition } = await backend('ARCHIVED');
  fake.answer('/agents/deployments/a1/restore', { body: { id: 'a1', state: 'RESTORING' } });
  fake.answer('/agents/deployments/a1', {
    handle: (request) => (request.method === 'DELETE' ? { body: { id: 'a1', state: 'DELETING' } } : { body: { ...agent } }),
  });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=agent-actions][data-observed=ARCHIVED]').waitFor();
  assert.deepEqual(await buttons(page), ['Restore agent', 'Delete agent']);
  await bar(page).getByRole('button', { name: 'Restore agent' }).click();
  transition('STOPPED');
  await page.locator('[data-testid=agent-actions][data-lifecycle=Stable][data-observed=STOPPED]').waitFor();

  await press(page, 'Delete agent');
  assert.equal(fake.requestsTo('/agents/deployments/a1').filter((r) => r.method === 'DELETE').length, 0);
  await page.getByRole('alertdialog', { name: 'Delete Alpha?' }).getByRole('button', { name: 'Confirm delete' }).click();
  await page.locator('[data-testid=agent-actions][data-lifecycle=Settling]').waitFor();
  assert.equal(fake.requestsTo('/agents/deployments/a1').filter((r) => r.method === 'DELETE').length, 1);
  agent.state = 'DELETED';
  fake.answer('/agents/deployments', { body: [] });
  fake.answer('/agents/deployments/a1', { status: 404, body: { detail: 'agent not found' } });
  transition('DELETED');
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor({ state: 'detached' });
  await context.close();
});

test('a start refused because the workspace is gone raises "Delete agent"; it opens the inspector with the delete confirmation armed', async () => {
  const { fake } = await backend('FAILED');
  fake.answer('/agents/deployments/a1/start', { status: 409, body: { detail: 'Failed Agent has no namespace to retain; delete it' } });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await bar(page).getByRole('button', { name: 'Start agent' }).click();
  const issue = page.locator('[data-issue-id="lifecycle:a1"]');
  await issue.getByText("This agent can't be restarted").waitFor();
  assert.equal(await issue.getByRole('button', { name: 'Retry' }).count(), 0);
  // Somewhere else first: the action brings the agent back and opens its inspector.
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  assert.equal(await page.getByTestId('right').count(), 0);
  await issue.getByRole('button', { name: 'Delete agent' }).click();
  const inspector = page.locator('[data-testid=inspector][data-agent-id=a1]');
  await inspector.locator('[data-screen=lifecycle]').getByText('Delete Alpha?').waitFor();
  await inspector.getByRole('button', { name: '← Back to Agent settings' }).waitFor();
  assert.equal(fake.requestsTo('/agents/deployments/a1').filter((r) => r.method === 'DELETE').length, 0);
  await page.screenshot({ path: `${artifacts}/frontend_lifecycle_delete_from_issue.png` });
  await context.close();
});

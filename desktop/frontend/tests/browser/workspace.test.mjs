// The workspace in a browser against the fake: live changes, back-off, deadlines, polling, layout
// and the first place.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend as startFake } from '../../../../tests/support/fake_product_backend.mjs';
import { launch, openPage, serveEvents, signedIn } from './support.mjs';

let browser;
const fakes = [];
async function fakeBackend(agents) {
  const fake = await startFake();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: agents });
  return fake;
}
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

const running = [{ id: 'a', name: 'Alpha', state: 'RUNNING' }, { id: 'b', name: 'beta', state: 'RUNNING' }];
// The agents' own buttons (the drawer also lists the selected agent's sessions).
const agentButtons = (page) => page.getByTestId('roster').locator('button[data-agent-id]');
const names = (page) => agentButtons(page).allTextContents();
const D = '/agents/deployments';

test('a transition to DELETED drops the agent', async () => {
  const fake = await fakeBackend(running);
  let socket;
  serveEvents(fake, (ws) => { socket = ws; });
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await agentButtons(page).nth(1).waitFor();
  await fake.waitForSocket('/ws/events');
  while (!socket) await new Promise((r) => setTimeout(r, 20));
  // The backend no longer lists a deleted agent, so a roster reload near the event keeps it out.
  fake.answer(D, { body: running.filter((agent) => agent.id !== 'a') });
  socket.send(JSON.stringify({ type: 'deployment.transition', agent_id: 'a', state: 'DELETED' }));
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=roster] button[data-agent-id]').length === 1);
  assert.deepEqual(await names(page), [' beta']);
  await context.close();
});

test('a 503 roster retries after 1, 2 and 4 s', async () => {
  const fake = await fakeBackend([]);
  fake.answer(D, { status: 503, body: { detail: 'down' } });
  serveEvents(fake);
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake), clock: true });
  await page.getByText('Our backend errored').first().waitFor();
  await fake.waitForRequests(D, 1);
  for (const [wait, count] of [[1000, 2], [2000, 3], [4000, 4]]) {
    await page.clock.runFor(wait - 50);
    assert.equal(fake.requestsTo(D).length, count - 1, `no retry before ${wait} ms`);
    await page.clock.runFor(50);
    await fake.waitForRequests(D, count);
    await page.waitForTimeout(100);
  }
  await context.close();
});

test('a roster load without an answer gives up after 20 s and keeps the list', async () => {
  const fake = await fakeBackend(running);
  serveEvents(fake);
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake), clock: true });
  await agentButtons(page).nth(1).waitFor();
  fake.answer(D, { noAnswer: true });
  await page.clock.runFor(30_000);
  await fake.waitForRequests(D, 2);
  await page.clock.runFor(20_000);
  await page.getByText("Loading agents didn't answer within 20s.").waitFor();
  assert.deepEqual(await names(page), [' Alpha', ' beta']);
  await context.close();
});

test('polling: every 4 s while an agent is STARTING, every 30 s otherwise', async () => {
  for (const [agents, early, late] of [
    [[{ id: 's', name: 'S', state: 'STARTING' }], 4000, null],
    [running, 29_000, 30_000],
  ]) {
    const fake = await fakeBackend(agents);
    serveEvents(fake);
    const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake), clock: true });
    await agentButtons(page).first().waitFor();
    await fake.waitForSocket('/ws/events');
    await page.waitForTimeout(200);
    const base = fake.requestsTo(D).length;
    await page.clock.runFor(early);
    if (late === null) {
      await fake.waitForRequests(D, base + 1);
    } else {
      await page.waitForTimeout(200);
      assert.equal(fake.requestsTo(D).length, base, 'no poll before 30 s');
      await page.clock.runFor(late - early);
      await fake.waitForRequests(D, base + 1);
    }
    await context.close();
  }
});

test('layout: a stored width of 500 opens at 340, a drag to 245 snaps to 238, at 767 px the drawers close', async () => {
  const fake = await fakeBackend(running);
  serveEvents(fake);
  const { page, context } = await openPage(browser, fake.origin, { storage: { ...signedIn(fake), 'desktop-ng-left-width': '500' } });
  const nav = page.getByTestId('nav');
  await agentButtons(page).first().waitFor();
  assert.equal((await nav.boundingBox()).width, 340);
  const handle = await page.locator('.resizer').boundingBox();
  await page.mouse.move(handle.x + 1, handle.y + 100);
  await page.mouse.down();
  await page.mouse.move(245, handle.y + 100);
  assert.equal((await nav.boundingBox()).width, 238);
  await page.mouse.move(300, handle.y + 100);
  assert.equal((await nav.boundingBox()).width, 300);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem('desktop-ng-left-width')), '300');
  await page.setViewportSize({ width: 767, height: 800 });
  await nav.waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1024, height: 800 });
  await nav.waitFor();
  await context.close();
});

test('a last place naming a deleted agent opens the first working agent', async () => {
  const fake = await fakeBackend([{ id: 'f', name: 'aaa failed', state: 'FAILED' }, ...running]);
  serveEvents(fake);
  const { page, context } = await openPage(browser, fake.origin, {
    storage: { ...signedIn(fake), 'desktop-ng-last-place': JSON.stringify({ agentId: 'gone', home: false, view: 'chat', roomId: null }) },
  });
  await page.getByTestId('title').filter({ hasText: 'Alpha' }).waitFor();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('desktop-ng-last-place')));
  assert.equal(stored.agentId, 'a');
  await context.close();
});

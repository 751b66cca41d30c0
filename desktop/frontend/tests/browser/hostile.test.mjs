// What agents, room members and file servers send, at its worst, in chromium: messages that once
// crashed the pane or froze the page, previews that could run script in the app's origin, refresh
// tags that slipped a filter, and names that spoof their reading order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';
import { hostile } from '../fixtures/hostile/messages.mjs';

const suite = browserSuite();

async function backend(roster = [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }]) {
  const fake = await startFakeProductBackend();
  suite.fakes.push(fake);
  fake.answer('/agents/deployments', { body: roster });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  // `hostile:NAME` replies with that fixture.
  for (const [name, text] of Object.entries(hostile)) agent.scripts[`hostile:${name}`] = async ({ say }) => { await say(text); };
  // Past the length parsed on the page: formatted by the worker.
  agent.scripts.long = async ({ say }) => { await say(`${'**bold** and a [link](https://example.com/x) '.repeat(300)}\n\n| a | b |\n|---|---|\n| 1 | 2 |`); };
  return { fake, agent };
}

/** Nothing in the page is wider than the window. */
const overflow = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  return [...document.querySelectorAll('body *')].filter((el) => el.getBoundingClientRect().right > width + 1 && getComputedStyle(el).position !== 'fixed')
    .map((el) => `${el.tagName}.${el.className}`).slice(0, 5);
});

test('each hostile message shows in the conversation, whole, and the pane survives a reload', async () => {
  const { fake, agent } = await backend();
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  const transcript = page.getByTestId('transcript');
  const marks = { 'quotes.md': 'deep', 'brackets.md': '[[[[', 'emphasis.md': '*a **a *a', 'links.md': '[a]([a](', 'words.md': 'lorem ipsum' };
  for (const name of Object.keys(hostile)) {
    const before = await transcript.locator('li[data-role=assistant][data-status=completed]').count();
    await page.getByLabel('Message').fill(`hostile:${name}`);
    await page.getByLabel('Message').press('Enter');
    await transcript.locator('li[data-role=assistant][data-status=completed]').nth(before).waitFor({ timeout: 60_000 });
    const reply = transcript.locator('li[data-role=assistant]').last();
    await reply.getByText(marks[name], { exact: false }).first().waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('[data-pane-boundary]').count(), 0, name);
    assert.deepEqual(await overflow(page), [], name);
  }
  await page.screenshot({ path: `${suite.artifacts}/hostile-conversation.png` });
  await page.getByLabel('Message').fill('long');
  await page.getByLabel('Message').press('Enter');
  await transcript.locator('li[data-role=assistant]').last().locator('table').waitFor();
  assert.equal(await transcript.locator('li[data-role=assistant]').last().locator('strong').count(), 300);
  assert.ok(agent.rows.length > 0);
  // The history holds them all: a reload draws every one again.
  await page.reload();
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await transcript.locator('li[data-role=assistant]').first().getByText('deep', { exact: false }).first().waitFor({ timeout: 60_000 });
  await transcript.getByText('lorem ipsum', { exact: false }).first().waitFor({ timeout: 60_000 });
  assert.equal(await page.locator('[data-pane-boundary]').count(), 0);
  assert.deepEqual(await overflow(page), []);
});

test('a name with a right-to-left override shows without it, isolated from the text around it', async () => {
  const { fake } = await backend([{ id: 'a1', name: 'Support\u202Etnega', state: 'RUNNING', runtime: 'codex' }]);
  const { page } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  const entry = page.getByTestId('roster').getByRole('button', { name: 'Supporttnega' });
  await entry.click();
  await page.getByLabel('Message').fill('hello \u202Eolleh');
  await page.getByLabel('Message').press('Enter');
  const reply = page.getByTestId('transcript').locator('li[data-role=assistant][data-status=completed]');
  await reply.waitFor();
  const names = await page.locator('.nav-agent-name, .msg-name bdi, .agent-header-name').evaluateAll((els) => els.map((el) => [el.textContent, getComputedStyle(el).unicodeBidi]));
  assert.ok(names.length >= 2, JSON.stringify(names));
  for (const [text, bidi] of names) {
    assert.doesNotMatch(text, /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/, JSON.stringify(names));
    assert.equal(bidi, 'isolate', text);
  }
  // The message's own override stays inside its message: the block it is in ends it.
  assert.equal(await reply.locator('.text').evaluate((el) => getComputedStyle(el).display), 'block');
  await page.screenshot({ path: `${suite.artifacts}/hostile-bidi.png` });
});

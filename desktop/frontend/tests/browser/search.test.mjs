// The searches in chromium under the page clock: Cmd/Ctrl+K's overlay moved through by keyboard in
// a cycle with focus given back on close; the content search's 500 ms wait and its two requests; a
// transcript hit that loads older pages until its row is on screen; a hit whose pages repeat their
// cursor.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { browserSuite, openPage, serveEvents, signedIn } from './support.mjs';

const suite = browserSuite();
const { artifacts, fakes } = suite;

/** Under the page clock: moves it a frame at a time until `locator` shows. */
async function painted(page, locator) {
  for (const deadline = Date.now() + 30_000; !(await locator.count());) {
    assert.ok(Date.now() < deadline, 'never painted');
    await page.clock.runFor(20);
  }
}

const selectedRow = (page) => page.getByRole('dialog', { name: 'Search workspace' }).getByRole('option', { selected: true }).innerText();
const focusedLabel = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);

test('workspace overlay by keyboard; content search after 500 ms; transcript hits brought into view', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [
    { id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' },
    { id: 'a3', name: 'Shelved', state: 'ARCHIVED', runtime: 'codex' },
  ] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  fake.answer('/agents/sessions', { body: { items: [
    { id: 's-old', agent_id: 'a1', title: 'Café planning', updated_at: '2025-12-31T23:00:00Z' },
    { id: 's-loop', agent_id: 'a1', title: 'Loop notes', updated_at: '2025-12-30T00:00:00Z' },
    { id: 's-gone', agent_id: 'a3', title: 'Of a shelved agent' },
  ], has_more: false, next_cursor: null } });
  fake.answer('/agents/rooms', { body: { items: [{ id: 'r1', title: 'War room', status: 'active' }], next_cursor: null } });
  for (const [id, options] of [['s-old', {}], ['s-loop', { repeatCursor: true }]]) {
    agent.sessions.set(id, { model: 'm1', mode: 'ask' });
    fake.routeSession(id, options);
    for (let seq = 1; seq <= 140; seq++) {
      agent.rows.push({ session_id: id, seq, role: 'user', acp: { method: 'session/prompt', params: { prompt: [{ type: 'text', text: `${id} q${seq}` }] } } });
    }
  }
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake), clock: true });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();

  // Overlay: opened from a focused button, moved through in a cycle, closed with focus returned.
  const settings = page.getByRole('button', { name: 'Account menu' });
  await settings.focus();
  await page.keyboard.press('Control+k');
  const overlay = page.getByRole('dialog', { name: 'Search workspace' });
  await overlay.getByText('War room').waitFor();
  assert.equal(await focusedLabel(page), 'Search sessions, agents and rooms');
  assert.equal(await overlay.getByRole('status').innerText(), '4 results across sessions, agents and rooms');
  assert.equal(await overlay.getByText('Of a shelved agent').count(), 0);
  assert.match(await selectedRow(page), /Café planning/);
  await page.keyboard.press('ArrowUp');
  assert.match(await selectedRow(page), /War room/);
  await page.keyboard.press('ArrowDown');
  assert.match(await selectedRow(page), /Café planning/);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.match(await selectedRow(page), /^Alpha/);
  await page.keyboard.type('cafe plan');
  assert.equal(await overlay.locator('mark').first().innerText(), 'Café plan');
  assert.match(await selectedRow(page), /Café planning/);
  await page.keyboard.press('Tab');
  assert.equal(await overlay.evaluate((d) => d.contains(document.activeElement)), true);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Escape');
  await overlay.waitFor({ state: 'detached' });
  assert.equal(await focusedLabel(page), 'Account menu');
  await page.screenshot({ path: `${artifacts}/search-overlay-closed.png` });

  // Content search: two characters send nothing; three wait 500 ms.
  await page.keyboard.press('Control+Shift+F');
  const content = page.getByRole('dialog', { name: 'Search all sessions' });
  const input = content.getByLabel('Search session transcripts and memory');
  await input.fill('ca');
  await content.getByText('Type at least 3 characters to search every session you can read.').waitFor();
  await page.clock.runFor(1_000);
  fake.answer('/agents/memory/search', { body: { items: [
    { session_id: 's-old', agent_id: 'a1', score: 0.2, text: 'user: low' },
    { session_id: 's-old', agent_id: 'a1', score: 0.9, text: 'assistant: the café plan\nsecond line\nthird' },
    { session_id: 's-gone', agent_id: 'a3', score: 1, text: 'shelved' },
  ] } });
  fake.answer('/agents/sessions/search', { body: { items: [
    { session_id: 's-old', agent_id: 'a1', seq: 3, message_id: 'm3', text: 'café in q3' },
    { session_id: 's-loop', agent_id: 'a1', seq: 2, text: 'café in the loop' },
  ], has_more: false, next_cursor: null } });
  await input.fill('café');
  await page.clock.runFor(499);
  assert.equal(fake.requestsTo('/agents/memory/search').length + fake.requestsTo('/agents/sessions/search').length, 0);
  await page.clock.runFor(1);
  await content.getByText('café in the loop').waitFor();
  const q = (path) => Object.fromEntries(new URLSearchParams(fake.requestsTo(path)[0].query));
  assert.deepEqual(q('/agents/memory/search'), { query: 'café', limit: '12' });
  assert.deepEqual(q('/agents/sessions/search'), { query: 'café', limit: '25' });
  const semantic = content.getByRole('region', { name: 'Semantic matches' });
  assert.deepEqual(await semantic.getByRole('listitem').allInnerTexts(), ['Café planning the café plan second line']);
  await page.screenshot({ path: `${artifacts}/search-content.png` });

  // A transcript hit: older pages until seq 3 is retained, then it is on screen.
  const reads = () => fake.requestsTo('/agents/sessions/s-old/messages').map((r) => new URLSearchParams(r.query).get('cursor'));
  await content.getByRole('region', { name: 'Transcript matches' }).getByRole('button', { name: /Café planning/ }).click();
  const hit = page.locator('[data-search-hit]');
  await painted(page, hit);
  assert.equal(await hit.locator('.text').innerText(), 's-old q3');
  assert.deepEqual(reads().filter(Boolean), ['41', '16']);
  assert.equal(await page.getByTestId('find-status').innerText(), '1 of 1');
  await page.screenshot({ path: `${artifacts}/search-hit.png` });

  // A session whose older pages hand back their own cursor.
  await page.keyboard.press('Control+Shift+F');
  await content.getByLabel('Search session transcripts and memory').fill('café');
  await page.clock.runFor(500);
  await content.getByRole('region', { name: 'Transcript matches' }).getByRole('button', { name: /Loop notes/ }).click();
  const notice = page.getByTestId('history-navigation');
  await painted(page, notice.getByText('History navigation failed: History pagination did not advance.'));
  await notice.getByRole('button', { name: 'Retry history navigation' }).waitFor();
  await notice.getByRole('button', { name: 'Cancel history navigation' }).click();
  await notice.waitFor({ state: 'detached' });
  await context.close();
});

test('a room session opens its room; a refused room lookup raises the "Open room" issue instead', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'generic' }] });
  serveEvents(fake);
  fake.answer('/agents/sessions', { body: { items: [{ id: 's-room', agent_id: 'a1', title: 'Standup thread', room_id: 'r1' }], has_more: false } });
  fake.answer('/agents/rooms', { body: { items: [{ id: 'r1', title: 'War room', status: 'live' }] } });
  fake.answer('/agents/rooms/r1', { body: { id: 'r1', title: 'War room', status: 'live' } });
  fake.answer('/agents/rooms/r1/sessions', { body: { items: [] } });
  fake.answerOnce('/agents/sessions/s-room/room', { status: 404, body: { detail: 'Room not found' } });
  fake.answer('/agents/sessions/s-room/room', { body: { room_id: 'r1', session_id: 's-room' } });
  const { page, context } = await openPage(suite.browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).waitFor();
  const open = async () => {
    await page.keyboard.press('Control+k');
    const overlay = page.getByRole('dialog', { name: 'Search workspace' });
    await overlay.getByText('Standup thread').waitFor();
    await page.keyboard.type('standup');
    await page.keyboard.press('Enter');
    await overlay.waitFor({ state: 'detached' });
  };
  await open();
  const issue = page.locator('[data-issue-id="unknown:Open room"]');
  await issue.getByText('Open room failed').waitFor();
  assert.notEqual(await page.getByTestId('pane').getAttribute('data-view'), 'rooms');
  await open();
  await page.locator('[data-testid=pane][data-view=rooms]').waitFor();
  await issue.waitFor({ state: 'detached' });
  assert.equal(fake.requestsTo('/agents/sessions/s-room/room').length, 2);
  await context.close();
});

// A conversation in chromium, as a new user has it: the built frontend against the fake backend
// with an ACP SDK agent behind its `/ws/acp`.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { startAcpRoad } from '../../../../tests/support/acp_road.mjs';
import { existsSync } from 'node:fs';
import { launch, openPage, serveEvents, signedIn } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });
let browser;
const fakes = [];
const roads = [];
const bridgeBin = `${process.env.VRELL_BIN_DIR ?? ''}/vrell-acp`;
before(async () => { browser = await launch(); });
after(async () => {
  await browser?.close();
  for (const road of roads) await road.close();
  for (const fake of fakes) await fake.close();
});

async function backend() {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  const events = [];
  serveEvents(fake, (ws) => events.push(ws));
  const agent = serveAcpAgent(fake);
  return { fake, agent, events };
}

const transcript = (page) => page.getByTestId('transcript').locator('li').evaluateAll(
  (rows) => rows.map((r) => `${r.dataset.role}:${r.querySelector('.text').textContent}`));
const lastReply = (page) => page.getByTestId('transcript').locator('li[data-role=assistant]').last();

/** Under the page clock: moves it a frame at a time until `locator` shows. */
async function painted(page, locator) {
  for (const deadline = Date.now() + 30_000; !(await locator.count());) {
    assert.ok(Date.now() < deadline, 'never painted');
    await page.clock.runFor(20);
  }
}

async function sendMessage(page, text) {
  await page.getByLabel('Message').fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
}

test('open an agent, stream a reply, allow a permission, and find it all again after a reload', async () => {
  const { fake, agent } = await backend();
  let release;
  agent.initializeGate = new Promise((resolve) => { release = resolve; });
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.getByText('Connecting and initializing ACP').waitFor();
  const socket = await fake.waitForSocket('/ws/acp');
  assert.deepEqual(socket.query, { agent_id: 'a1', token: 'tok1' });
  release();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  const { session, elicitation } = agent.initialize[0].clientCapabilities;
  assert.deepEqual({ session, elicitation }, { session: { compaction: {} }, elicitation: { form: {} } });
  assert.equal(agent.initialize[0].clientInfo.name, 'quellan-desktop-ng');

  // Every text the reply shows on its way is recorded in the page.
  await page.evaluate(() => {
    window.__replies = [];
    new MutationObserver(() => {
      const rows = document.querySelectorAll('[data-testid=transcript] li[data-role=assistant] .text');
      const text = rows.length ? rows[rows.length - 1].textContent : null;
      if (text && window.__replies.at(-1) !== text) window.__replies.push(text);
    }).observe(document.querySelector('[data-testid=transcript]'), { subtree: true, childList: true, characterData: true });
  });
  await sendMessage(page, 'hello');
  await page.locator('[data-testid=transcript] li[data-role=assistant][data-status=completed]').waitFor();
  assert.equal(await lastReply(page).locator('.text').textContent(), 'Hello there');
  const seen = await page.evaluate(() => window.__replies);
  assert.ok(seen.length >= 2, `the reply grew in steps: ${JSON.stringify(seen)}`);
  // It only grows (a trailing blank may go once the Markdown view takes over from the plain one).
  seen.forEach((text, i) => i && assert.ok(text.startsWith(seen[i - 1].trimEnd()), JSON.stringify(seen)));

  await sendMessage(page, 'touch');
  const approval = page.getByRole('group', { name: 'touch a file' });
  await approval.getByRole('button', { name: 'Allow' }).click();
  await page.locator('[data-testid=transcript] li:nth-child(4)[data-status=completed]').waitFor();
  const before = await transcript(page);
  await page.screenshot({ path: `${artifacts}/frontend_conversation.png` });

  await page.reload();
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.getByText('"optionId":"yes"').waitFor();
  assert.deepEqual(await transcript(page), before);
  assert.deepEqual(before, ['user:hello', 'assistant:Hello there', 'user:touch', 'assistant:{"outcome":{"outcome":"selected","optionId":"yes"}}']);
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await sendMessage(page, 'hello');
  await page.locator('[data-testid=transcript] li:nth-child(6)[data-role=assistant][data-status=completed]').waitFor();
  assert.deepEqual(agent.log.filter((l) => l.method === 'session/resume').map((l) => l.sessionId), ['native-1']);
  assert.equal(agent.log.filter((l) => l.method === 'session/new').length, 1);
  await page.screenshot({ path: `${artifacts}/frontend_conversation_reloaded.png` });
  await context.close();
});

test('a form checks its fields before answering; Stop cancels a stalled turn at the agent', async () => {
  const { fake, agent } = await backend();
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await sendMessage(page, 'form');
  const form = page.getByRole('form', { name: 'Tell me about you' });
  await form.getByRole('button', { name: 'Accept' }).click();
  await form.getByText('Name is required.').waitFor();
  await form.getByLabel('Age').fill('-3');
  await form.getByLabel('Name *').fill('Ada');
  await form.getByRole('button', { name: 'Accept' }).click();
  await form.getByText('Check Age.').waitFor();
  assert.equal(agent.log.filter((l) => l.method === 'elicitation-answer').length, 0);
  await form.getByLabel('Age').fill('36');
  await form.getByRole('button', { name: 'Accept' }).click();
  await page.locator('[data-testid=transcript] li:nth-child(2)[data-status=completed]').waitFor();
  assert.deepEqual(agent.log.find((l) => l.method === 'elicitation-answer').answer, { action: 'accept', content: { name: 'Ada', age: 36 } });

  await sendMessage(page, 'stall');
  await page.locator('[data-testid=transcript] li:nth-child(3)[data-role=user]').waitFor();
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.locator('[data-testid=chat][data-busy="0"]').waitFor();
  assert.deepEqual(agent.log.filter((l) => l.method === 'session/cancel').map((l) => l.sessionId), ['native-1']);
  await page.screenshot({ path: `${artifacts}/frontend_conversation_form.png` });
  await context.close();
});

test('a reaction from the live agent events shows on its message; a native mode chosen before sending is set first', async () => {
  const { fake, agent, events } = await backend();
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await sendMessage(page, 'hello');
  await page.locator('[data-testid=transcript] li:nth-child(2)[data-status=completed]').waitFor();
  await page.getByRole('combobox', { name: 'Mode', exact: true }).click();
  await page.getByRole('option', { name: 'Code' }).click();
  await sendMessage(page, 'hello');
  await page.locator('[data-testid=transcript] li:nth-child(4)[data-status=completed]').waitFor();
  assert.deepEqual(agent.log.filter((l) => l.method === 'session/prompt').map((l) => l.mode), ['ask', 'code']);
  for (const ws of events) {
    ws.send(JSON.stringify({ type: 'addReaction', agent_id: 'a1', session_id: 'native-1', message_id: 'm-1', seq: 1, meta: { reactions: { '👍': ['u1'] } } }));
  }
  await page.locator('[data-testid=transcript] li:nth-child(1) [data-reaction="👍"]').getByText('👍 1').waitFor();
  await page.screenshot({ path: `${artifacts}/frontend_conversation_reaction.png` });
  await context.close();
});

test('an agent silent for 60 s shows the no-response notice (page clock); Stop clears it', async () => {
  const { fake, agent } = await backend();
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake), clock: true });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await painted(page, page.locator('[data-testid=chat][data-phase=ready]'));
  await sendMessage(page, 'stall');
  for (const deadline = Date.now() + 30_000; !agent.log.some((l) => l.method === 'session/prompt');) {
    assert.ok(Date.now() < deadline, 'the prompt never reached the agent');
    await new Promise((r) => setTimeout(r, 10));
  }
  // The pane paints once per animation frame, which the page clock drives too.
  await page.clock.runFor(59_000);
  await page.locator('[data-testid=transcript] li:nth-child(1)[data-role=user]').waitFor();
  assert.equal(await page.getByTestId('notice').count(), 0);
  await page.clock.runFor(1_000);
  await painted(page, page.getByText('The agent has not responded in 60 seconds. You can keep waiting or press Stop.'));
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await painted(page, page.locator('[data-testid=chat][data-busy="0"]'));
  assert.equal(await page.getByTestId('notice').count(), 0);
  await context.close();
});

test('through vrell-acp: connect, stream, allow, and resume the stored session after a reload', { skip: !existsSync(bridgeBin) && 'vrell-acp is not built' }, async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const road = await startAcpRoad(fake, { bin: bridgeBin });
  roads.push(road);
  let release;
  road.initializeGate = new Promise((resolve) => { release = resolve; });
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.getByText('Connecting and initializing ACP').waitFor();
  release();
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  assert.equal(road.initialize[0].clientInfo.name, 'quellan-desktop-ng');
  assert.deepEqual(road.initialize[0].clientCapabilities, { session: { compaction: {} }, elicitation: { form: {} } });
  await sendMessage(page, 'hello');
  await page.locator('[data-testid=transcript] li:nth-child(2)[data-status=completed]').waitFor();
  assert.equal(await lastReply(page).locator('.text').textContent(), 'Hello there');
  await sendMessage(page, 'touch');
  await page.getByRole('group', { name: 'touch a file' }).getByRole('button', { name: 'Allow' }).click();
  await page.locator('[data-testid=transcript] li:nth-child(4)[data-status=completed]').waitFor();
  assert.deepEqual(road.workerLog().find((l) => l.method === 'permission-answer').answer, { outcome: { outcome: 'selected', optionId: 'yes' } });
  const before = await transcript(page);
  await page.screenshot({ path: `${artifacts}/frontend_conversation_bridge.png` });

  await page.reload();
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator('[data-testid=transcript] li:nth-child(4)').waitFor();
  assert.deepEqual(await transcript(page), before);
  await page.locator('[data-testid=chat][data-phase=ready]').waitFor();
  await sendMessage(page, 'hello');
  await page.locator('[data-testid=transcript] li:nth-child(6)[data-status=completed]').waitFor();
  const session = road.setups[0].sessionId;
  assert.deepEqual(road.setups.at(-1), { sessionId: session, nativeSessionId: road.native.get(session) });
  await context.close();
});

// The agent home and the task boxes in chromium (a fake microphone, the fake backend's voice
// socket and the ACP fixture agent): "Apps" opens the inspector, the earlier sessions list (3,
// then all) opens one; the home's task box and "Start something"'s are dictated into at the caret;
// a stopped agent's conversation reads its lifecycle failure with Retry, then "Starting {name}…".
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startFakeProductBackend } from '../../../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../../../tests/support/fake_acp_agent.mjs';
import { serveVoice } from '../../../../tests/support/fake_product/voice.mjs';
import { openPage, serveEvents, signedIn } from './support.mjs';

const artifacts = `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts`;
mkdirSync(artifacts, { recursive: true });

let browser;
const fakes = [];
before(async () => {
  // The fake capture device: a tone, enough for the recorder's chunks.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
});
after(async () => {
  await browser?.close();
  for (const fake of fakes) await fake.close();
});

/** Records until the voice socket has two audio chunks, then stops; the transcript is scripted. */
async function dictate(page, voice, button) {
  const before = voice.sessions.length;
  await button.click();
  await page.locator(`[aria-label="${await button.getAttribute('aria-label')}"][data-state="recording"]`).waitFor();
  for (const deadline = Date.now() + 20_000; (voice.sessions[before]?.frames.length ?? 0) < 2;) {
    assert.ok(Date.now() < deadline, 'no audio chunks');
    await page.waitForTimeout(50);
  }
  await button.click();
}

test('agent home: Apps, earlier sessions, and dictation into the task box; "Start something" dictated too', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Ada', state: 'RUNNING', runtime: 'codex' }] });
  serveEvents(fake);
  const agent = serveAcpAgent(fake);
  const old = [1, 2, 3, 4].map((n) => ({ id: `old-${n}`, agent_id: 'a1', title: `Earlier ${n}`, source: 'frontend', updated_at: `2026-01-0${n}T10:00:00Z` }));
  // The full catalogue read (100 a page) lists four earlier sessions besides those made here.
  fake.answer('/agents/sessions', {
    handle(r) {
      const q = new URLSearchParams(r.query);
      if (q.get('limit') !== '100' || q.get('agent_id') !== 'a1') return { body: { items: [], has_more: false, next_cursor: null } };
      const made = [...agent.sessions.keys()].map((id) => ({ id, agent_id: 'a1', source: 'frontend', updated_at: '2026-02-01T00:00:00Z' }));
      return { body: { items: [...made, ...old], has_more: false, next_cursor: null } };
    },
  });
  const voice = serveVoice(fake, { transcripts: ['fix the build', 'summarise the inbox'] });
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Ada' }).click();
  const home = page.getByTestId('agent-home');
  await home.getByRole('heading', { name: 'What should Ada do?' }).waitFor();

  // "Apps" opens the inspector.
  await home.getByRole('button', { name: 'Apps' }).click();
  await page.getByTestId('right').waitFor();

  // Earlier sessions, newest first: 3, then all, then 3 again; the open one is not among them.
  await home.getByRole('button', { name: '4 previous sessions' }).click();
  const list = home.getByRole('region', { name: 'Your sessions with Ada' });
  const titles = () => list.getByRole('listitem').getByRole('button').allTextContents();
  assert.deepEqual(await titles(), ['Earlier 4', 'Earlier 3', 'Earlier 2']);
  await list.getByRole('button', { name: 'View all' }).click();
  assert.deepEqual(await titles(), ['Earlier 4', 'Earlier 3', 'Earlier 2', 'Earlier 1']);
  await list.getByRole('button', { name: 'Show less' }).click();
  assert.equal((await titles()).length, 3);
  await home.getByRole('button', { name: 'Hide sessions' }).waitFor();

  // The task box: a dictated text goes in at the caret with the spaces it needs; Start task fills the composer.
  const box = home.getByLabel('Task for this agent');
  await box.fill('Please today');
  await box.evaluate((el) => el.setSelectionRange(6, 6));
  await dictate(page, voice, home.getByRole('button', { name: 'Dictate a task' }));
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="Task for this agent"]').value === 'Please fix the build today');
  assert.equal(voice.sessions.at(-1).log.at(-1), 'commit');
  await home.getByRole('button', { name: 'Start task' }).click();
  assert.equal(await page.getByLabel('Message', { exact: true }).inputValue(), 'Please fix the build today');
  assert.equal(agent.log.filter((l) => l.method === 'session/prompt').length, 0);
  await page.screenshot({ path: `${artifacts}/frontend_agent_home.png`, fullPage: true });

  // Opening an earlier session makes it the agent's conversation.
  await list.getByRole('button', { name: 'Earlier 3' }).click();
  await page.waitForFunction(() => localStorage.getItem('acp-session:a1') === 'old-3');

  // "Start something": its task box takes dictation as well.
  await page.getByRole('button', { name: 'Start something' }).click();
  const start = page.getByRole('region', { name: 'Start something' });
  await dictate(page, voice, start.getByRole('button', { name: 'Dictate a task' }));
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="Task"]').value === 'summarise the inbox');

  await context.close();
});

test('a stopped agent\'s conversation reads the refused start with Retry, then "Starting {name}…"', async () => {
  const fake = await startFakeProductBackend();
  fakes.push(fake);
  const record = { id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' };
  fake.answer('/agents/deployments', { handle: () => ({ body: [{ ...record }] }) });
  fake.answer('/agents/deployments/a1', { handle: () => ({ body: { ...record } }) });
  fake.answer('/agents/deployments/a1/start', { status: 400, body: { detail: 'Image pull failed' } });
  serveEvents(fake);
  const { page, context } = await openPage(browser, fake.origin, { storage: signedIn(fake) });
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.getByTestId('session-settings').getByText('Settings', { exact: true }).waitFor();
  await page.getByTestId('agent-actions').getByRole('button', { name: 'Start agent' }).click();
  const line = page.getByTestId('chat').getByTestId('stage');
  await line.getByText('Image pull failed').waitFor();
  fake.answer('/agents/deployments/a1/start', { body: { id: 'a1', state: 'STARTING' } });
  await line.getByRole('button', { name: 'Retry' }).click();
  await line.getByText('Starting Alpha…').waitFor();
  await fake.waitForRequests('/agents/deployments/a1/start', 2);
  await page.screenshot({ path: `${artifacts}/frontend_chat_starting.png` });
  await context.close();
});

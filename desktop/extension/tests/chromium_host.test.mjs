// A host inside the browser: a test copy of the extension whose worker is a test entry that hands
// the controller the runtime port of a test page. The shipped files stay unchanged.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const TESTS = dirname(fileURLToPath(import.meta.url));
const SOURCE = dirname(TESTS);
const FILES = ['manifest.json', 'background.js', 'constants.js', 'popup.html', 'popup.js', 'popup.css', 'README.md', 'chrome extension.md'];
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const AGENT = { id: 'agent-7', name: 'Researcher' };
const HOST = { id: 'host-1', name: 'Test host' };

const digest = () => Object.fromEntries(FILES.map((f) => [f, createHash('sha256').update(readFileSync(join(SOURCE, f))).digest('hex')]));

let work;
let copyDir;
let server;
let pageUrl;
let shippedBefore;

before(async () => {
  shippedBefore = digest();
  work = mkdtempSync(join(tmpdir(), 'selected-tab-host-'));
  copyDir = join(work, 'extension');
  mkdirSync(copyDir);
  for (const f of FILES) copyFileSync(join(SOURCE, f), join(copyDir, f));
  for (const f of ['host_entry.js', 'host.html', 'host.js']) copyFileSync(join(TESTS, f), join(copyDir, f));
  const manifest = JSON.parse(readFileSync(join(SOURCE, 'manifest.json'), 'utf8'));
  manifest.background.service_worker = 'host_entry.js';
  writeFileSync(join(copyDir, 'manifest.json'), JSON.stringify(manifest));
  server = createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(`<!doctype html><title>Page ${req.url}</title><body><p>hello</p></body>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  pageUrl = `http://127.0.0.1:${server.address().port}/page`;
});

after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function waitFor(host, predicate, arg) {
  const handle = await host.waitForFunction(predicate, arg, { timeout: 30_000 });
  return handle.jsonValue();
}

const lastState = (host, phase) => waitFor(host, (p) => window.received.filter((m) => m.type === 'selected-tab/state' && m.state.phase === p).at(-1)?.state, phase);

test('request, approval, command, event and disconnect through a real port', async () => {
  const context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [`--disable-extensions-except=${copyDir}`, `--load-extension=${copyDir}`],
  });
  try {
    const worker = context.serviceWorkers()[0] ?? await context.waitForEvent('serviceworker', { timeout: 60_000 });
    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(pageUrl);
    const opened = context.waitForEvent('page', { predicate: (p) => p.url().endsWith('/host.html') });
    await worker.evaluate(() => chrome.windows.create({ url: chrome.runtime.getURL('host.html'), type: 'popup', focused: false }));
    const host = await opened;
    await host.waitForFunction(() => typeof window.post === 'function');

    await host.evaluate((m) => window.post(m), { type: 'selected-tab/request', requestId: 'req-1', revision: 1, grantGeneration: 1, agent: AGENT, host: HOST });
    const candidate = await lastState(host, 'candidate');
    assert.equal(candidate.url, pageUrl);
    const binding = {
      requestId: 'req-1', revision: 1, candidateId: candidate.candidateId, grantGeneration: 1, agentId: AGENT.id, hostId: HOST.id,
    };
    await host.evaluate((m) => window.post(m), { type: 'selected-tab/approve', ...binding, candidate: { id: candidate.candidateId, tabId: candidate.tabId, url: candidate.url } });
    const active = await lastState(host, 'active');
    // The playwright session is attached too, so the target's attached flag says nothing here.
    const targets = await worker.evaluate(() => chrome.debugger.getTargets());
    assert.equal(active.targetId, targets.find((t) => t.tabId === candidate.tabId).id);

    const command = (id, method, params) => host.evaluate((m) => window.post(m), { type: 'selected-tab/command', ...binding, targetId: active.targetId, command: { id, method, params } });
    const resultOf = (id) => waitFor(host, (i) => window.received.find((m) => m.type === 'selected-tab/commandResult' && m.commandId === i), id);
    await command(1, 'Runtime.evaluate', { expression: '1+1' });
    assert.equal((await resultOf(1)).result.result.value, 2);
    await command(2, 'DOM.enable', {});
    await command(3, 'DOM.getDocument', { depth: -1 });
    await resultOf(3);
    await page.evaluate(() => document.body.appendChild(document.createElement('section')));
    const inserted = await waitFor(host, () => window.received.find((m) => m.type === 'selected-tab/event' && m.event.method === 'DOM.childNodeInserted'));
    assert.equal(inserted.event.params.node.nodeName, 'SECTION');
    assert.equal(inserted.targetId, active.targetId);

    // Closing the host page disconnects the port: the record stops and the debugger is detached,
    // which shows as this extension being able to attach again.
    const attachAgain = (tabId) => worker.evaluate((id) => chrome.debugger.attach({ tabId: id }, '1.3')
      .then(() => chrome.debugger.detach({ tabId: id })).then(() => true, () => false), tabId);
    assert.equal(await attachAgain(candidate.tabId), false);
    await host.close();
    const deadline = Date.now() + 30_000;
    let detached = false;
    while (!(detached = await attachAgain(candidate.tabId)) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.ok(detached, 'the controller detached after the host page closed');
    const popup = await context.newPage();
    await popup.goto(host.url().replace('host.html', 'popup.html'));
    const { state } = await popup.evaluate(() => chrome.runtime.sendMessage({ type: 'quellan.selectedTab.getState' }));
    assert.equal(state.record.phase, 'stopped');
    assert.equal(state.record.reason, 'host-disconnected');
    assert.deepEqual(state.host, { available: false, status: 'unavailable' });
    await popup.locator('#host-status', { hasText: 'Host transport unavailable' }).waitFor();
  } finally {
    await context.close();
  }
  assert.deepEqual(digest(), shippedBefore);
});

// Opens the served page and the host, then requests and approves the served tab.
async function activate(profile) {
  const context = await chromium.launchPersistentContext(join(work, profile), {
    executablePath: CHROMIUM,
    headless: true,
    args: [`--disable-extensions-except=${copyDir}`, `--load-extension=${copyDir}`],
  });
  const worker = context.serviceWorkers()[0] ?? await context.waitForEvent('serviceworker', { timeout: 60_000 });
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(pageUrl);
  const openUnfocused = async (file) => {
    const opened = context.waitForEvent('page', { predicate: (p) => p.url().endsWith(`/${file}`) });
    await worker.evaluate((f) => chrome.windows.create({ url: chrome.runtime.getURL(f), type: 'popup', focused: false }), file);
    return opened;
  };
  const host = await openUnfocused('host.html');
  await host.waitForFunction(() => typeof window.post === 'function');
  await host.evaluate((m) => window.post(m), { type: 'selected-tab/request', requestId: 'req-1', revision: 1, grantGeneration: 1, agent: AGENT, host: HOST });
  const candidate = await lastState(host, 'candidate');
  const binding = {
    requestId: 'req-1', revision: 1, candidateId: candidate.candidateId, grantGeneration: 1, agentId: AGENT.id, hostId: HOST.id,
  };
  await host.evaluate((m) => window.post(m), { type: 'selected-tab/approve', ...binding, candidate: { id: candidate.candidateId, tabId: candidate.tabId, url: candidate.url } });
  const active = await lastState(host, 'active');
  return { context, worker, page, host, binding, active, openUnfocused };
}

test('how an active record ends', async (t) => {
  const rows = [
    {
      name: 'the popup stop',
      reason: 'user-stop',
      async end({ openUnfocused, active, host, binding }) {
        const popup = await openUnfocused('popup.html');
        await popup.locator('#banner-phase', { hasText: 'Selected tab access active' }).waitFor({ timeout: 30_000 });
        assert.equal(await popup.locator('#banner-agent').textContent(), `${AGENT.name} · ${AGENT.id}`);
        assert.equal(await popup.locator('#banner-target').textContent(), `Tab ${active.tabId} · ${active.targetId}`);
        assert.equal(await popup.locator('#banner-resource').textContent(), pageUrl);
        assert.equal(await popup.locator('#host-status').textContent(), 'Host transport connected');
        await popup.locator('#stop').click();
        const announced = await waitFor(host, () => window.received.find((m) => m.type === 'selected-tab/stop'));
        assert.deepEqual(announced, { type: 'selected-tab/stop', ...binding, targetId: active.targetId });
      },
    },
    { name: 'navigating', reason: 'tab-navigated', end: ({ page }) => page.goto(`${pageUrl}?next`) },
    { name: 'closing the tab', reason: 'tab-closed', end: ({ page }) => page.close() },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const run = await activate(`profile-${row.reason}`);
      try {
        await row.end(run);
        const stopped = await lastState(run.host, 'stopped');
        assert.equal(stopped.reason, row.reason);
        assert.equal(stopped.revoked, true);
      } finally {
        await run.context.close();
      }
    });
  }
});

test('a worker restarted with no port stops the active record and detaches', async () => {
  const run = await activate('profile-restart');
  try {
    const { context, active } = run;
    await run.worker.evaluate(() => chrome.storage.local.set({ 'quellan.selectedTab.requestsEnabled': true }));
    const cdp = await context.newCDPSession(run.page);
    const stopped = new Promise((resolve) => {
      cdp.on('ServiceWorker.workerVersionUpdated', ({ versions }) => {
        if (versions.some((v) => v.scriptURL.endsWith('/host_entry.js') && v.runningStatus === 'stopped')) resolve();
      });
    });
    await cdp.send('ServiceWorker.enable');
    await cdp.send('ServiceWorker.stopAllWorkers');
    await stopped;

    // An extension page wakes the worker and has it start as the shipped one does.
    const page = await context.newPage();
    await page.goto(run.host.url().replace('host.html', 'host_entry.js'));
    const state = await page.evaluate(() => chrome.runtime.sendMessage({ type: 'test.startWithoutPort' }));
    assert.equal(state.record.phase, 'stopped');
    assert.equal(state.record.reason, 'host-unavailable');
    assert.equal(state.record.targetId, active.targetId);
    assert.deepEqual(state.host, { available: false, status: 'unavailable' });
    const attachedAgain = await page.evaluate((tabId) => chrome.debugger.attach({ tabId }, '1.3')
      .then(() => chrome.debugger.detach({ tabId })).then(() => true, (e) => e.message), active.tabId);
    assert.equal(attachedAgain, true);
    assert.deepEqual(await page.evaluate(() => chrome.storage.session.get(null)), {});
  } finally {
    await run.context.close();
  }
});

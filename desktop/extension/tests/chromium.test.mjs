// The extension in Debian's Chromium (headless, which loads unpacked extensions): the eight files
// as the program's export writes them, the popup against a page served from 127.0.0.1, the requests
// switch across a worker stop and a browser restart, and popup screenshots kept as artifacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const SOURCE = dirname(dirname(fileURLToPath(import.meta.url)));
const FILES = ['manifest.json', 'background.js', 'constants.js', 'popup.html', 'popup.js', 'popup.css', 'README.md', 'chrome extension.md'];
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const BIN = process.env.VRELL_BIN_DIR ?? join(SOURCE, '..', '..', 'build', 'bin');
const ARTIFACTS = join(process.env.VRELL_BINARY_DIR ?? join(SOURCE, '..', '..', 'build'), 'test-artifacts');
const PAGE_TITLE = 'Served <b>page</b> & co';

let work;
let extensionDir;
let server;
let pageUrl;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'selected-tab-'));
  // The folder the program's own chrome_extension_export writes (HOME is this test's directory).
  const exported = spawnSync(join(BIN, 'desktop_extension_export'), [], { env: { ...process.env, HOME: work }, encoding: 'utf8' });
  assert.equal(exported.status, 0, exported.stderr);
  extensionDir = JSON.parse(exported.stdout).directory;
  assert.equal(extensionDir, join(work, 'Downloads', 'Quellan Selected Tab'));
  server = createServer((_req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(`<!doctype html><title>${PAGE_TITLE.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</title><p>hello</p>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  pageUrl = `http://127.0.0.1:${server.address().port}/page`;
});

after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function launch(profile) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [`--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
  });
  const worker = context.serviceWorkers()[0] ?? await context.waitForEvent('serviceworker', { timeout: 60_000 });
  return { context, worker, extensionId: new URL(worker.url()).host };
}

async function currentWorker(context) {
  return context.serviceWorkers()[0] ?? context.waitForEvent('serviceworker', { timeout: 60_000 });
}

// Opens the popup in a window of its own that does not take focus, so the served page stays the
// active tab of the last-focused window, as it is when the toolbar button is pressed.
async function openPopup(context) {
  const page = context.pages()[0] ?? await context.newPage();
  if (page.url() !== pageUrl) await page.goto(pageUrl);
  const worker = await currentWorker(context);
  const opened = context.waitForEvent('page', { predicate: (p) => p.url().endsWith('/popup.html') });
  await worker.evaluate(() => chrome.windows.create({ url: chrome.runtime.getURL('popup.html'), type: 'popup', focused: false }));
  const popup = await opened;
  await popup.setViewportSize({ width: 340, height: 420 });
  await popup.locator('#tab-url').filter({ hasText: pageUrl }).waitFor({ timeout: 30_000 });
  return popup;
}

// Stops the extension's worker through the protocol and waits until Chromium reports it stopped.
async function stopWorkers(context) {
  const cdp = await context.newCDPSession(context.pages()[0]);
  const stopped = new Promise((resolve) => {
    cdp.on('ServiceWorker.workerVersionUpdated', ({ versions }) => {
      if (versions.some((v) => v.scriptURL.endsWith('/background.js') && v.runningStatus === 'stopped')) resolve();
    });
  });
  await cdp.send('ServiceWorker.enable');
  await cdp.send('ServiceWorker.stopAllWorkers');
  await stopped;
  await cdp.detach();
}

test('the exported folder loads with exactly its three permissions', async () => {
  assert.deepEqual(readdirSync(extensionDir).sort(), [...FILES].sort());
  for (const name of FILES) assert.deepEqual(readFileSync(join(extensionDir, name)), readFileSync(join(SOURCE, name)));
  const { context, worker } = await launch(join(work, 'profile-load'));
  try {
    const manifest = await worker.evaluate(() => chrome.runtime.getManifest());
    assert.deepEqual(manifest.permissions, ['debugger', 'tabs', 'storage']);
    assert.equal(manifest.host_permissions, undefined);
    assert.equal(manifest.content_scripts, undefined);
    const granted = await worker.evaluate(() => chrome.permissions.getAll());
    assert.deepEqual(granted.origins, []);
    assert.deepEqual([...granted.permissions].sort(), ['debugger', 'storage', 'tabs']);
  } finally {
    await context.close();
  }
});

test('the popup shows the active page and the missing host transport, in both schemes', async () => {
  const { context } = await launch(join(work, 'profile-popup'));
  try {
    const popup = await openPopup(context);
    // Before the first answer the popup says it is inspecting.
    const initial = await popup.evaluate(async () => {
      const html = await (await fetch('popup.html')).text();
      return new DOMParser().parseFromString(html, 'text/html').getElementById('tab-title').textContent;
    });
    assert.equal(initial, 'Inspecting…');
    assert.equal(await popup.title(), 'Quellan Selected Tab');
    assert.equal(await popup.locator('#tab-title').textContent(), PAGE_TITLE);
    assert.equal(await popup.locator('#tab-title b').count(), 0);
    assert.equal(await popup.locator('#tab-url').textContent(), pageUrl);
    assert.equal(await popup.locator('#host-status').textContent(), 'Host transport unavailable');
    assert.equal(await popup.locator('#banner').isHidden(), true);
    assert.equal(await popup.locator('#toggle').textContent(), 'Enable requests');
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      await popup.emulateMedia({ colorScheme: scheme });
      const shot = join(ARTIFACTS, `extension-popup-${scheme}.png`);
      await popup.screenshot({ path: shot, fullPage: true });
      assert.ok(existsSync(shot));
    }
    const width = await popup.evaluate(() => document.body.getBoundingClientRect().width);
    assert.ok(width >= 340, `popup is ${width}px wide`);
  } finally {
    await context.close();
  }
});

test('the requests switch survives a worker stop and a browser restart', async () => {
  const profile = join(work, 'profile-switch');
  let { context, extensionId } = await launch(profile);
  try {
    let popup = await openPopup(context);
    await popup.locator('#toggle').click();
    await popup.locator('#toggle', { hasText: 'Disable requests' }).waitFor();
    assert.equal(await popup.locator('#toggle').getAttribute('aria-pressed'), 'true');

    await popup.close();
    await stopWorkers(context);

    // The popup's first message wakes the stopped worker, which reads the switch back.
    const popupUrl = `chrome-extension://${extensionId}/popup.html`;
    popup = await context.newPage();
    await popup.goto(popupUrl);
    await popup.locator('#toggle', { hasText: 'Disable requests' }).waitFor();
    await context.close();

    ({ context } = await launch(profile));
    popup = await context.newPage();
    await popup.goto(popupUrl);
    await popup.locator('#toggle', { hasText: 'Disable requests' }).waitFor();
    assert.equal(await popup.locator('#host-status').textContent(), 'Host transport unavailable');
  } finally {
    await context.close();
  }
});

// Browser-test support: Debian's chromium under playwright-core, the built frontend served on the
// fake backend's own origin (page.route), and a stand-in for the desktop's IPC object.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { after, before } from 'node:test';
import { join, extname } from 'node:path';

const dist = process.env.QUELLAN_FRONTEND_DIST;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.png': 'image/png', '.ico': 'image/vnd.microsoft.icon' };
// The build's files at its root (every other path is the page).
const ROOT_FILES = ['/favicon.svg', '/favicon.ico', '/favicon-16x16.png', '/favicon-32x32.png', '/apple-touch-icon.png'];

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests'] });
}

/** One chromium for a test file, launched before its tests; the fakes a test pushes to `fakes` are
 * closed after them. Screenshots go to `artifacts`. */
export function browserSuite() {
  const suite = { browser: null, fakes: [], artifacts: `${process.env.VRELL_BINARY_DIR ?? '/tmp'}/test-artifacts` };
  mkdirSync(suite.artifacts, { recursive: true });
  before(async () => { suite.browser = await launch(); });
  after(async () => {
    await suite.browser?.close();
    for (const fake of suite.fakes) await fake.close();
  });
  return suite;
}

/** A page whose origin is `origin`: the frontend's files come from the build, the rest from the fake. */
/** `holdAssets`: the build's files whose path it matches are never answered (a screen that waits for one stays). */
export async function openPage(browser, origin, { path = '/', storage = {}, standIn = null, clock = false, viewport = { width: 1280, height: 800 }, colorScheme = 'light', permissions = [], holdAssets = null } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, permissions });
  const page = await context.newPage();
  if (clock) {
    // Time stands still until the test moves it.
    await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  }
  // On the context, so that a second window of the same origin is served too.
  await context.route(`${origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const file = url.pathname.startsWith('/assets/') || ROOT_FILES.includes(url.pathname) ? url.pathname : null;
    // The backend's root routes (integrations) share their prefix with a page of the frontend.
    const backend = /^\/(agents|api)/.test(url.pathname) || (/^\/(integrations|workspaces)(\/|$)/.test(url.pathname) && !route.request().isNavigationRequest());
    if (file && holdAssets?.test(file)) return;
    if (file || !backend) {
      const body = await readFile(join(dist, file ?? '/index.html'));
      return route.fulfill({ body, contentType: types[extname(file ?? '.html')] });
    }
    return route.continue();
  });
  await page.addInitScript((items) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  if (standIn) {
    await page.addInitScript((table) => {
      const calls = [];
      const listeners = new Map();
      window.__calls = calls;
      window.__fire = (event, payload) => (listeners.get(event) ?? []).forEach((h) => h({ payload }));
      window.__QUELLAN_IPC__ = {
        async invoke(cmd, args = {}) {
          calls.push({ cmd, keys: Object.keys(args).sort(), args });
          const answers = table[cmd];
          if (answers === undefined) throw `${cmd} is not in the test table`;
          const answer = Array.isArray(answers) ? (answers.length > 1 ? answers.shift() : answers[0]) : answers;
          if (answer && answer.__error) throw answer.__error;
          if (answer && answer.__hold) return new Promise(() => {});
          return answer;
        },
        async listen(event, handler) {
          calls.push({ cmd: `listen:${event}`, keys: [] });
          listeners.set(event, [...(listeners.get(event) ?? []), handler]);
          return () => {};
        },
      };
    }, standIn);
  }
  await page.goto(`${origin}${path}`);
  return { context, page };
}

/** The live events socket of the fake: a token pointing at it, and `ready` on every connection. */
export function serveEvents(fake, onSocket = () => {}) {
  fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'evt' } });
  fake.socket('/ws/events', (ws, record) => {
    ws.send(JSON.stringify({ type: 'ready' }));
    onSocket(ws, record);
  });
}

export const signedIn = (fake, token = 'tok1') => ({ quellan_web_auth_token: token, quellan_web_api_base: fake.apiBase });

/** Chooses an entry of the account menu at the foot of the navigation drawer. */
export async function accountMenu(page, entry) {
  await page.getByRole('button', { name: 'Account menu' }).click();
  await page.getByRole('menuitem', { name: entry, exact: true }).click();
}

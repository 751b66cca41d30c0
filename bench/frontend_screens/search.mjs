// By hand: node bench/frontend_screens/search.mjs [built frontend dir]
// The workspace search overlay in Debian's chromium against the fake backend: 10,000 sessions,
// 1,000 agents and 1,000 rooms, the 12-key query "quarterly 42" typed key by key.
// - Matching: the overlay's own grouping (bundled from src/search/workspace.ts and run in the page)
//   for every prefix of the query, against a plain `includes` loop over the same pre-lowered texts.
//   Goal: at most 2×.
// - Keystroke to paint: from each keydown to the frame after the results changed, in the app,
//   against a raw page that paints the same rows (taken from the app) precomputed. Goal: p95 at
//   most 2×.
// The query is typed five times a run (60 keystrokes); three runs each, interleaved; the medians
// are printed.
import { chromium } from 'playwright-core';
import { rolldown } from '../../desktop/frontend/node_modules/rolldown/dist/index.mjs';
import { readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.argv[2] ?? join(here, '../../build/desktop/frontend-dist');
const src = join(here, '../../desktop/frontend/src');
const QUERY = 'quarterly 42';
const RUNS = 3;
const ROUNDS = 5;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// The overlay's rules as one script for the page.
const entry = join(mkdtempSync(join(tmpdir(), 'bench-')), 'entry.ts');
writeFileSync(entry, `export { buildItems, groupsFor } from '${src}/search/workspace.ts';\n`);
const bundle = await rolldown({ input: entry, logLevel: 'silent' });
const out = join(dirname(entry), 'rules.js');
await bundle.write({ file: out, format: 'iife', name: 'SearchRules' });
const rulesScript = readFileSync(out, 'utf8');

const WORDS = ['quarterly', 'weekly', 'launch', 'budget', 'hiring', 'roadmap', 'incident', 'review'];
const agents = Array.from({ length: 1000 }, (_, i) => ({ id: `a${i}`, name: `Agent ${i}`, state: 'STOPPED', runtime: 'codex' }));
const sessions = Array.from({ length: 10_000 }, (_, i) => ({
  id: `s${i}`, agent_id: `a${i % 1000}`, title: `${WORDS[i % WORDS.length]} sync ${i}`,
  updated_at: new Date(Date.UTC(2026, 0, 1) - i * 60_000).toISOString(), meta: { preview: `notes ${i}` },
}));
const rooms = Array.from({ length: 1000 }, (_, i) => ({ id: `r${i}`, title: `${WORDS[(i + 3) % WORDS.length]} room ${i}`, status: 'active' }));

const fake = await startFakeProductBackend();
fake.answer('/agents/deployments', { body: agents });
fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'e' } });
fake.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
fake.answer('/agents/sessions', {
  handle(request) {
    const q = new URLSearchParams(request.query);
    const from = Number(q.get('cursor') ?? 0);
    const to = Math.min(sessions.length, from + Number(q.get('limit') ?? 100));
    return { body: { items: sessions.slice(from, to), has_more: to < sessions.length, next_cursor: to < sessions.length ? String(to) : null } };
  },
});
fake.answer('/agents/rooms', { body: { items: rooms, next_cursor: null } });

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks'] });

// keydown → the frame after the results' first change (a task posted from that frame's callback).
const probe = (selector) => `(() => {
  window.__lat = [];
  let t0 = null;
  const done = (start) => { t0 = null; requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - start))); };
  addEventListener('keydown', (e) => {
    const start = e.timeStamp;
    t0 = start;
    // A key that changes no row (the space) is timed to the second frame after it.
    requestAnimationFrame(() => requestAnimationFrame(() => { if (t0 === start) { t0 = null; window.__lat.push(performance.now() - start); } }));
  }, true);
  const watch = () => {
    const target = document.querySelector(${JSON.stringify(selector)});
    if (!target) return setTimeout(watch, 10);
    new MutationObserver(() => { if (t0 !== null) done(t0); }).observe(target, { childList: true, subtree: true, characterData: true });
  };
  watch();
})()`;

/** The query typed ROUNDS times (cleared between rounds, untimed); the rows after each key of the first round. */
async function typeMeasured(page, input) {
  const html = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, key] of [...QUERY].entries()) {
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      await page.waitForFunction((n) => window.__lat.length >= n, round * QUERY.length + i + 1);
      if (round === 0) html.push(await page.evaluate(() => document.querySelector('#search-rows')?.outerHTML ?? ''));
    }
    await page.fill(input, '');
    await page.waitForTimeout(100);
  }
  return { lat: await page.evaluate(() => window.__lat), html };
}

async function appRun() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.route(`${fake.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/agents') || url.pathname.startsWith('/api')) return route.continue();
    const file = url.pathname.startsWith('/assets/') ? url.pathname : '/index.html';
    return route.fulfill({ body: readFileSync(join(dist, file)), contentType: types[extname(file)] });
  });
  await page.addInitScript((items) => { for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); },
    { quellan_web_auth_token: 't', quellan_web_api_base: fake.apiBase, 'desktop-ng-last-place': JSON.stringify({ agentId: null, home: false, view: 'rooms' }) });
  await page.goto(fake.origin);
  // The app is up once its account menu shows (search is one of its entries, and Ctrl+K opens it).
  await page.getByRole('button', { name: 'Account menu' }).waitFor();
  await page.keyboard.press('Control+k');
  const overlay = page.getByRole('dialog', { name: 'Search workspace' });
  await overlay.getByText('10000', { exact: true }).waitFor({ timeout: 120_000 });
  await page.waitForFunction(() => document.querySelector('[role=status]')?.textContent?.startsWith('12000 results'), null, { timeout: 120_000 });
  await page.evaluate(probe('#search-rows'));
  await page.waitForTimeout(200);
  const r = await typeMeasured(page, '[data-search-input="workspace"]');
  await context.close();
  return r;
}

async function rawRun(html) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.setContent(`<!doctype html><meta charset="utf-8"><input id="q" autofocus><div id="out"><div id="search-rows"></div></div>
<script>const frames = ${JSON.stringify(html)};
const q = document.getElementById('q');
q.addEventListener('input', () => { if (q.value) document.getElementById('search-rows').outerHTML = frames[q.value.length - 1]; });</script>`);
  await page.evaluate(probe('#out'));
  await page.focus('#q');
  const r = await typeMeasured(page, '#q');
  await context.close();
  return r.lat;
}

async function matchRun() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent('<!doctype html><body></body>');
  await page.addScriptTag({ content: rulesScript });
  const result = await page.evaluate(({ agents, sessions, rooms, query }) => {
    const roster = agents.map((a) => ({ ...a, meta: null }));
    const items = window.SearchRules.buildItems({ roster, sessions, rooms, pins: {}, now: Date.UTC(2026, 0, 1) });
    const texts = items.map((i) => i.text);
    const prefixes = [...query].map((_, i) => query.slice(0, i + 1));
    const REPS = 30;
    let sink = 0;
    const time = (fn) => {
      const t = performance.now();
      for (let r = 0; r < REPS; r++) for (const p of prefixes) sink += fn(p);
      return performance.now() - t;
    };
    const overlay = (p) => window.SearchRules.groupsFor(items, p, 'all').reduce((n, g) => n + g.count, 0);
    const plain = (p) => {
      const q = p.toLowerCase();
      let n = 0;
      for (const t of texts) if (t.includes(q)) n++;
      return n;
    };
    time(overlay); time(plain); // warm-up
    return { overlay: time(overlay), plain: time(plain), sink };
  }, { agents, sessions, rooms, query: QUERY });
  await context.close();
  return result;
}

const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(2);

const match = [];
const appP95 = [];
const rawP95 = [];
for (let run = 0; run < RUNS; run++) {
  const m = await matchRun();
  match.push(m);
  const app = await appRun();
  appP95.push(p95(app.lat));
  rawP95.push(p95(await rawRun(app.html)));
  console.log(`run ${run + 1}: matching ${fmt(m.overlay)} ms vs plain ${fmt(m.plain)} ms (${fmt(m.overlay / m.plain)}×); `
    + `keystroke-to-paint p95 app ${fmt(appP95.at(-1))} ms vs precomputed ${fmt(rawP95.at(-1))} ms`);
}
const ratio = median(match.map((m) => m.overlay / m.plain));
const paint = median(appP95) / median(rawP95);
console.log(`median matching ratio ${fmt(ratio)}× (goal ≤ 2×) ${ratio <= 2 ? 'met' : 'NOT met'}`);
console.log(`median keystroke-to-paint p95: app ${fmt(median(appP95))} ms, precomputed ${fmt(median(rawP95))} ms, ${fmt(paint)}× (goal ≤ 2×) ${paint <= 2 ? 'met' : 'NOT met'}`);
await browser.close();
await fake.close();

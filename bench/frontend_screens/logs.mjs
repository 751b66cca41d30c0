// By hand: node bench/frontend_screens/logs.mjs [built frontend dir] [runs, default 3]
// The inspector's log view against a plain <pre> in Debian's chromium. The fake's logs socket
// sends 100,000 lines at 10,000 lines per second; the log view gets them through the inspector
// (Computer tab) and the plain page through the same socket, appending each 150 ms batch to a
// <pre> as one text node. Per run: main-thread task time over the stream (CDP TaskDuration),
// the p95 frame interval while the box is scrolled during the stream, and the JS heap (after a
// forced GC) before the stream, after 10,000 lines and at the end. Runs alternate view and plain
// page; the medians are reported.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { serveComputer } from '../../tests/support/fake_product/computer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.argv[2] ?? join(here, '../../build/desktop/frontend-dist');
const RUNS = Number(process.argv[3] ?? 3);
const LINES = 100_000;
const RATE = 10_000;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

const fake = await startFakeProductBackend();
fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'STOPPED', runtime: 'codex' }] });
fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'e' } });
fake.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
fake.answer('/agents/sessions', { body: { items: [], has_more: false } });
serveComputer(fake, 'a1');
let latest = null;
fake.socket('/ws/logs/a1', (ws) => { latest = ws; });

// Log-like lines of 70 to 110 characters.
const line = (n) => `2026-01-01T00:${String(Math.floor(n / 6000) % 60).padStart(2, '0')}:${String(Math.floor(n / 100) % 60).padStart(2, '0')}.${String(n % 1000).padStart(3, '0')}Z INFO worker[${n % 16}] processed item ${n} in ${(n % 97) / 10}ms ${'x'.repeat(n % 40)}`;
let retained10k = 0;
for (let n = LINES - 10_000; n < LINES; n++) retained10k += line(n).length;
let retainedAll = 0;
for (let n = 0; n < LINES; n++) retainedAll += line(n).length;

/** Sends LINES lines at RATE per second; `at(n)` runs once n lines are out. */
function stream(ws, at) {
  return new Promise((resolve) => {
    const start = performance.now();
    let n = 0;
    const tick = () => {
      const due = Math.min(LINES, Math.floor(((performance.now() - start) * RATE) / 1000));
      for (; n < due; n++) {
        ws.send(line(n));
        at(n + 1);
      }
      if (n < LINES) setTimeout(tick, 2);
      else resolve(performance.now() - start);
    };
    tick();
  });
}

const plainPage = `<!doctype html><meta charset="utf-8"><body style="margin:0">
<pre id="out" style="height:220px;overflow:auto;margin:0;font:12px monospace;white-space:pre-wrap;word-break:break-all"></pre><script>
const out = document.getElementById('out');
let pending = [];
let timer = null;
const ws = new WebSocket('${fake.wsOrigin}/ws/logs/a1?token=t');
ws.onmessage = (e) => {
  pending.push(e.data);
  timer ??= setTimeout(() => { timer = null; out.appendChild(document.createTextNode(pending.join('\\n') + '\\n')); window.__count += pending.length; pending = []; }, 150);
};
window.__box = () => out;
window.__count = 0;
window.__appended = () => window.__count;
</script>`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks'] });

async function open(plain) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await context.newPage();
  await p.route(`${fake.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/agents') || url.pathname.startsWith('/api')) return route.continue();
    if (plain) return route.fulfill({ body: plainPage, contentType: 'text/html' });
    const file = url.pathname.startsWith('/assets/') ? url.pathname : '/index.html';
    return route.fulfill({ body: readFileSync(join(dist, file)), contentType: types[extname(file)] });
  });
  await p.addInitScript((base) => {
    localStorage.setItem('quellan_web_auth_token', 'bench');
    localStorage.setItem('quellan_web_api_base', base);
  }, fake.apiBase);
  latest = null;
  await p.goto(`${fake.origin}/`);
  if (!plain) {
    await p.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
    await p.getByRole('button', { name: 'Toggle details' }).click();
    await p.getByRole('tab', { name: 'Computer' }).click();
    await p.locator('[data-testid=log-view][data-phase=connected]').waitFor();
    await p.evaluate(() => {
      window.__box = () => document.querySelector('[data-testid=log-lines]');
      window.__appended = () => Number(window.__box().dataset.appended);
    });
  }
  while (!latest || latest.readyState !== 1) await new Promise((r) => setTimeout(r, 10));
  return { context, p, ws: latest };
}

async function heap(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

async function run(plain) {
  const { context, p, ws } = await open(plain);
  const cdp = await context.newCDPSession(p);
  await cdp.send('Performance.enable');
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const before = await heap(cdp);
  const t0 = await task();
  let at10k = null;
  let scrolling = null;
  const sent = stream(ws, (n) => {
    // After 10,000 lines: the heap once that batch is in. From 30,000: scroll for 3 s.
    if (n === 10_000) at10k = new Promise((r) => setTimeout(r, 300)).then(() => heap(cdp));
    if (n === 30_000) {
      scrolling = p.evaluate(() => new Promise((resolve) => {
        const box = window.__box();
        const frames = [];
        const end = performance.now() + 3000;
        let dir = -1;
        const frame = (t) => {
          frames.push(t);
          if (box.scrollTop <= 0) dir = 1;
          else if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) dir = -1;
          box.scrollTop += dir * 60;
          if (t < end) requestAnimationFrame(frame);
          else resolve(frames.slice(1).map((f, i) => f - frames[i]));
        };
        requestAnimationFrame(frame);
      }));
    }
  });
  const streamMs = await sent;
  // Measured until every line is on screen.
  await p.waitForFunction((n) => window.__appended() >= n, LINES, { timeout: 600_000, polling: 100 });
  const main = (await task()) - t0;
  const gaps = (await scrolling).sort((a, b) => a - b);
  const p95 = gaps[Math.floor(gaps.length * 0.95)] ?? NaN;
  const h10k = await at10k;
  const end = await heap(cdp);
  const shown = await p.evaluate(() => window.__box().textContent.split('\n').length - 1);
  await context.close();
  return { main: main * 1000, p95, before, h10k, end, streamMs, shown };
}

const results = { view: [], plain: [] };
for (let i = 0; i < RUNS; i++) {
  results.view.push(await run(false));
  console.error(`run ${i + 1}: view done`);
  results.plain.push(await run(true));
  console.error(`run ${i + 1}: plain page done`);
}
await browser.close();
await fake.close();

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const mib = (b) => `${(b / 1048576).toFixed(2)} MiB`;
for (const name of ['view', 'plain']) {
  const r = results[name];
  console.log(`${name === 'view' ? 'log view' : 'plain <pre>'} (median of ${RUNS}): main thread ${median(r.map((x) => x.main)).toFixed(0)} ms, `
    + `scroll frame p95 ${median(r.map((x) => x.p95)).toFixed(1)} ms, heap growth after 10,000 lines ${mib(median(r.map((x) => x.h10k - x.before)))}, `
    + `at the end ${mib(median(r.map((x) => x.end - x.before)))}, lines shown ${median(r.map((x) => x.shown))}, stream ${median(r.map((x) => x.streamMs)).toFixed(0)} ms`);
  for (const x of r) console.log(`  run: main ${x.main.toFixed(0)} ms, p95 ${x.p95.toFixed(1)} ms, heap +${mib(x.h10k - x.before)} / +${mib(x.end - x.before)}`);
}
const v = results.view;
const pl = results.plain;
console.log(`main thread view/plain: ${(median(v.map((x) => x.main)) / median(pl.map((x) => x.main))).toFixed(2)} (goal <= 1.5)`);
console.log(`scroll p95 view/plain: ${(median(v.map((x) => x.p95)) / median(pl.map((x) => x.p95))).toFixed(2)} (goal <= 1.5)`);
console.log(`view heap growth at the end / retained text (${retained10k} characters in the kept 10,000 lines): ${(median(v.map((x) => x.end - x.before)) / retained10k).toFixed(2)} (goal <= 2)`);
console.log(`view heap end / after 10,000 lines: ${(median(v.map((x) => x.end - x.before)) / median(v.map((x) => x.h10k - x.before))).toFixed(2)} (flat: about 1)`);
console.log(`plain page retains all ${LINES} lines (${retainedAll} characters)`);

// By hand: node bench/frontend_load/run.mjs [built frontend dir]
// The frontend against a blank Vite React app built with the same pins (the anchor), in Debian's
// chromium: medians of 10 fresh contexts for the time to an interactive sign-in screen, the time
// to paint a 200-agent roster, the brotli bytes of JS and CSS fetched before sign-in and the JS
// heap; then the heap growth over 1,000 live events and 100 roster polls (the page clock moves the polls).
import { chromium } from 'playwright-core';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { brotliCompressSync } from 'node:zlib';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '../../desktop/frontend');
const dist = process.argv[2] ?? join(here, '../../build/desktop/frontend-dist');
const runs = 10;

async function buildAnchor() {
  const root = join(frontend, '.bench-anchor');
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  writeFileSync(join(root, 'index.html'), '<!doctype html><html><head><meta charset="utf-8"><title>Anchor</title></head><body><div id="root"></div><script type="module" src="/main.jsx"></script></body></html>');
  writeFileSync(join(root, 'main.jsx'), "import { createRoot } from 'react-dom/client';\nfunction App() { return <button>Sign in</button>; }\ncreateRoot(document.getElementById('root')).render(<App />);\n");
  const { build } = await import(join(frontend, 'node_modules/vite/dist/node/index.js'));
  const react = (await import(join(frontend, 'node_modules/@vitejs/plugin-react/dist/index.js'))).default;
  await build({ root, configFile: false, logLevel: 'warn', plugins: [react()], build: { outDir: join(root, 'dist'), emptyOutDir: true } });
  return join(root, 'dist');
}

function brotliBytes(dir) {
  let total = 0;
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (entry.isDirectory()) walk(p);
      else if (['.js', '.css'].includes(extname(p))) total += brotliCompressSync(readFileSync(p)).length;
    }
  };
  walk(dir);
  return total;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

async function page(browser, fake, dir, storage, clock = false) {
  const context = await browser.newContext();
  const p = await context.newPage();
  if (clock) {
    await p.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await p.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  }
  await p.route(`${fake.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/agents') || url.pathname.startsWith('/api')) return route.continue();
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    try {
      return route.fulfill({ body: readFileSync(join(dir, file)), contentType: types[extname(file)] ?? 'application/octet-stream' });
    } catch {
      return route.fulfill({ body: readFileSync(join(dir, 'index.html')), contentType: 'text/html' });
    }
  });
  await p.addInitScript((items) => { for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); }, storage);
  return { context, p };
}

async function measure(browser, fake, dir, { storage = {}, ready }) {
  const times = [];
  const heaps = [];
  for (let i = 0; i < runs; i++) {
    const { context, p } = await page(browser, fake, dir, storage);
    const start = performance.now();
    await p.goto(`${fake.origin}/`);
    await p.locator(ready).first().waitFor();
    times.push(performance.now() - start);
    const cdp = await context.newCDPSession(p);
    await cdp.send('HeapProfiler.collectGarbage');
    heaps.push((await cdp.send('Runtime.getHeapUsage')).usedSize);
    await context.close();
  }
  return { ms: median(times), heap: median(heaps) };
}

const anchorDir = await buildAnchor();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks'] });
const fake = await startFakeProductBackend();
const agents = Array.from({ length: 200 }, (_, i) => ({ id: `agent-${i}`, name: `Agent ${String(i).padStart(3, '0')}`, state: 'RUNNING' }));
fake.answer('/agents/deployments', { body: agents });
let eventSocket = null;
fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'e' } });
fake.socket('/ws/events', (ws) => {
  eventSocket = ws;
  ws.send(JSON.stringify({ type: 'ready' }));
});
const signedIn = { quellan_web_auth_token: 'bench', quellan_web_api_base: fake.apiBase };

const anchor = await measure(browser, fake, anchorDir, { ready: 'button:has-text("Sign in")' });
const signIn = await measure(browser, fake, dist, { ready: 'input[aria-label="API key"]' });
const roster = await measure(browser, fake, dist, { storage: signedIn, ready: '[data-agent-id="agent-199"]' });
const anchorBytes = brotliBytes(anchorDir);
const frontendBytes = brotliBytes(dist);

// Heap growth over 1,000 live events and 100 polls.
const { context, p } = await page(browser, fake, dist, signedIn, true);
await p.goto(`${fake.origin}/`);
await p.locator('[data-agent-id="agent-199"]').waitFor();
const cdp = await context.newCDPSession(p);
const heap = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
};
while (!eventSocket) await new Promise((r) => setTimeout(r, 20));
const heapBefore = await heap();
for (let i = 0; i < 1000; i++) eventSocket.send(JSON.stringify({ type: 'runner.presence', runner_id: `r${i % 10}` }));
const firstLoads = fake.requestsTo('/agents/deployments').length;
for (let i = 1; i <= 100; i++) {
  const seen = fake.requestsTo('/agents/deployments').length;
  await p.clock.runFor(30_000);
  await fake.waitForRequests('/agents/deployments', seen + 1);
  await p.waitForTimeout(20);
}
const polls = fake.requestsTo('/agents/deployments').length - firstLoads;
await new Promise((r) => setTimeout(r, 1000));
const heapAfter = await heap();
await context.close();
await browser.close();
await fake.close();
rmSync(join(frontend, '.bench-anchor'), { recursive: true, force: true });

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`anchor: sign-in ${anchor.ms.toFixed(0)} ms, ${kib(anchorBytes)} brotli, heap ${kib(anchor.heap)}`);
console.log(`frontend: sign-in ${signIn.ms.toFixed(0)} ms (${(signIn.ms / anchor.ms).toFixed(2)}x, goal <= 2x)`);
console.log(`frontend: 200-agent roster ${roster.ms.toFixed(0)} ms (${(roster.ms / anchor.ms).toFixed(2)}x, goal <= 3x)`);
console.log(`frontend: JS + CSS ${kib(frontendBytes)} brotli (${(frontendBytes / anchorBytes).toFixed(2)}x, goal <= 3x)`);
console.log(`frontend: heap ${kib(signIn.heap)} at sign-in (${(signIn.heap / anchor.heap).toFixed(2)}x, goal <= 3x), ${kib(roster.heap)} with the roster`);
console.log(`frontend: heap growth over 1000 events and ${polls} roster loads: ${kib(heapAfter - heapBefore)} (goal <= 2048 KiB)`);

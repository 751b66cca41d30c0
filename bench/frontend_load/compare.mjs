// By hand: node bench/frontend_load/compare.mjs <built frontend dir> <earlier build dir> [runs, default 10]
// Two builds of the frontend against each other in Debian's chromium, runs interleaved so that the
// machine's load falls on both alike: medians of fresh contexts for the time to an interactive
// sign-in screen and to a painted 200-agent roster, and the brotli bytes of JS and CSS each build
// fetches before sign-in.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { brotliCompressSync } from 'node:zlib';
import { join, extname } from 'node:path';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';

const [dist, earlier] = process.argv.slice(2, 4);
if (!dist || !earlier) throw new Error('usage: compare.mjs <built frontend dir> <earlier build dir> [runs]');
const runs = Number(process.argv[4] ?? 10);
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks'] });
const fake = await startFakeProductBackend();
const agents = Array.from({ length: 200 }, (_, i) => ({ id: `agent-${i}`, name: `Agent ${String(i).padStart(3, '0')}`, state: 'RUNNING' }));
fake.answer('/agents/deployments', { body: agents });
fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'e' } });
fake.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
const signedIn = { quellan_web_auth_token: 'bench', quellan_web_api_base: fake.apiBase };

// One fresh context: the time to `ready`, and the JS and CSS bytes it fetched on the way.
async function once(dir, storage, ready) {
  const context = await browser.newContext();
  const p = await context.newPage();
  let bytes = 0;
  await p.route(`${fake.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/agents') || url.pathname.startsWith('/api')) return route.continue();
    const file = url.pathname === '/' ? '/index.html' : url.pathname;
    let body;
    try { body = readFileSync(join(dir, file)); } catch { body = readFileSync(join(dir, 'index.html')); }
    if (['.js', '.css'].includes(extname(file))) bytes += brotliCompressSync(body).length;
    return route.fulfill({ body, contentType: types[extname(file)] ?? 'text/html' });
  });
  await p.addInitScript((items) => { for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); }, storage);
  const start = performance.now();
  await p.goto(`${fake.origin}/`);
  await p.locator(ready).first().waitFor();
  const ms = performance.now() - start;
  await context.close();
  return { ms, bytes };
}

const cases = { signIn: [{}, 'input[aria-label="API key"]'], roster: [signedIn, '[data-agent-id="agent-199"]'] };
const results = { now: { signIn: [], roster: [] }, earlier: { signIn: [], roster: [] } };
const bytes = {};
for (let i = 0; i < runs; i++) {
  for (const [name, [storage, ready]] of Object.entries(cases)) {
    // Alternate which build goes first.
    const order = i % 2 ? [['earlier', earlier], ['now', dist]] : [['now', dist], ['earlier', earlier]];
    for (const [which, dir] of order) {
      const r = await once(dir, storage, ready);
      results[which][name].push(r.ms);
      if (name === 'signIn') bytes[which] = r.bytes;
    }
  }
}
await browser.close();
await fake.close();

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
for (const name of Object.keys(cases)) {
  const a = median(results.now[name]);
  const b = median(results.earlier[name]);
  console.log(`${name}: ${a.toFixed(0)} ms against ${b.toFixed(0)} ms (${(a / b).toFixed(2)}x)`);
}
console.log(`JS + CSS before sign-in: ${kib(bytes.now)} against ${kib(bytes.earlier)} brotli (${(bytes.now / bytes.earlier).toFixed(2)}x)`);

// By hand: node bench/frontend_load/compare.mjs [--runs N, default 10] <earlier build dir> <build dir>...
// Builds of the frontend against an earlier one in Debian's chromium, runs interleaved (the order
// turning each run) so that the machine's load falls on all alike: medians of fresh contexts for
// the time to an interactive sign-in screen and to a painted 200-agent roster, each against the
// earlier build's, and the brotli bytes of JS and CSS each build fetches before sign-in.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { brotliCompressSync } from 'node:zlib';
import { join, extname } from 'node:path';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';

const args = process.argv.slice(2);
const flag = args.indexOf('--runs');
const runs = flag >= 0 ? Number(args.splice(flag, 2)[1]) : 10;
const dirs = args;
if (dirs.length < 2 || !(runs > 0)) throw new Error('usage: compare.mjs [--runs N] <earlier build dir> <build dir>...');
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
const results = dirs.map(() => ({ signIn: [], roster: [], bytes: 0 }));
for (let i = 0; i < runs; i++) {
  for (const [name, [storage, ready]] of Object.entries(cases)) {
    for (let k = 0; k < dirs.length; k++) {
      const which = (i + k) % dirs.length;
      const r = await once(dirs[which], storage, ready);
      results[which][name].push(r.ms);
      if (name === 'signIn') results[which].bytes = r.bytes;
    }
  }
}
await browser.close();
await fake.close();

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
const [base, ...rest] = results;
console.log(`${dirs[0]} (earlier): sign-in ${median(base.signIn).toFixed(0)} ms, 200-agent roster ${median(base.roster).toFixed(0)} ms, JS + CSS before sign-in ${kib(base.bytes)} brotli`);
rest.forEach((r, k) => {
  const ratio = (name) => `${median(r[name]).toFixed(0)} ms (${(median(r[name]) / median(base[name])).toFixed(2)}x)`;
  console.log(`${dirs[k + 1]}: sign-in ${ratio('signIn')}, 200-agent roster ${ratio('roster')}, JS + CSS before sign-in ${kib(r.bytes)} brotli (${(r.bytes / base.bytes).toFixed(2)}x)`);
});

// By hand: node bench/frontend_stream/run.mjs [built frontend dir]
// The conversation view against a raw page in Debian's chromium. The fake's ACP endpoint (no
// bridge) streams `agent_message_chunk` updates at 1k, 2k, 4k, 8k and 16k per second, 5 s each;
// the same endpoint feeds the conversation view and a raw page that appends one text node per
// update. A step is sustained when every update is on screen within 100 ms of being sent and no
// frame gap passes 50 ms. Then the p95 frame gap at 1,000 per second, and the heap after 100,000
// updates. Two figures that do not depend on the machine's load come last: the heap once the page is
// open against the heap after the stream, and the page's main-thread time (Chrome's TaskDuration and
// ScriptDuration) per 1,000 updates at each rate and over the 100,000, the view's against the raw page's.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.argv[2] ?? join(here, '../../build/desktop/frontend-dist');
const RATES = [1000, 2000, 4000, 8000, 16000];
const STEP_MS = 5000;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

const fake = await startFakeProductBackend();
fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'e' } });
fake.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
fake.answer('/agents/deployments/a1/runtime-paths', { body: { cwd: '/work' } });
fake.answer('/agents/sessions/s1/messages', { body: { items: [], has_more: false, next_cursor: null } });
fake.answer('/agents/sessions/s1', { body: { id: 's1', import_outcome: 'empty' } });
fake.answer('/agents/sessions', { body: { items: [], has_more: false } });

// The streaming agent: each prompt `stream R N` sends N updates at R per second; the chunk text is
// the update's number and a space. Send times are kept for the latency check.
let sent = [];
fake.socket('/ws/acp', (ws) => {
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    const answer = (result) => ws.send(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }));
    if (m.method === 'initialize') return answer({ protocolVersion: 1, agentCapabilities: {} });
    if (m.method === 'session/new') return answer({ sessionId: 's1' });
    if (m.method !== 'session/prompt') return m.id !== undefined && answer(null);
    const [, rate, count] = m.params.prompt.at(-1).text.split(' ').map(Number);
    sent = [];
    const start = performance.now();
    let n = 0;
    const tick = () => {
      const due = Math.min(count, Math.floor(((performance.now() - start) * rate) / 1000));
      for (; n < due; n++) {
        sent.push(Date.now());
        ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: { sessionId: 's1', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `${n + 1} ` } } } }));
      }
      if (n < count) setImmediate(tick);
      else answer({ stopReason: 'end_turn' });
    };
    tick();
  });
});

// The raw page: the same protocol, one text node per update.
const rawPage = `<!doctype html><meta charset="utf-8"><body><div id="out"></div><script type="module">
const ws = new WebSocket('${fake.wsOrigin}/ws/acp?agent_id=a1&token=t');
const out = document.getElementById('out');
let id = 0;
const pending = new Map();
const call = (method, params) => new Promise((r) => { const i = ++id; pending.set(i, r); ws.send(JSON.stringify({ jsonrpc: '2.0', id: i, method, params })); });
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.method === 'session/update') { out.appendChild(document.createTextNode(m.params.update.content.text)); window.__last = Number(m.params.update.content.text); return; }
  pending.get(m.id)?.(m.result);
};
ws.onopen = async () => { await call('initialize', { protocolVersion: 1 }); await call('session/new', { cwd: '/', mcpServers: [] }); window.__ready = true; };
window.__send = (text) => call('session/prompt', { sessionId: 's1', prompt: [{ type: 'text', text }] });
</script>`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks'] });

async function open(raw) {
  const context = await browser.newContext();
  const p = await context.newPage();
  await p.route(`${fake.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith('/agents') || url.pathname.startsWith('/api')) return route.continue();
    if (raw) return route.fulfill({ body: rawPage, contentType: 'text/html' });
    const file = url.pathname.startsWith('/assets/') ? url.pathname : '/index.html';
    return route.fulfill({ body: readFileSync(join(dist, file)), contentType: types[extname(file)] });
  });
  await p.addInitScript((base) => {
    localStorage.setItem('quellan_web_auth_token', 'bench');
    localStorage.setItem('quellan_web_api_base', base);
    // Each frame records its time and the highest update number on screen.
    window.__frames = [];
    const frame = (t) => {
      let last = window.__last ?? 0;
      const rows = document.querySelectorAll('[data-testid=transcript] li[data-role=assistant] .text');
      if (rows.length) {
        // Only the tail is read: a regular expression over the whole reply would cost the probe
        // time in proportion to the reply, which the raw page's probe does not pay.
        // The rendered paragraph drops the chunk's trailing space, so any trailing white space goes.
        const m = /(\d+)\s*$/.exec(rows[rows.length - 1].textContent.slice(-24));
        if (m) last = Number(m[1]);
      }
      window.__frames.push([performance.timeOrigin + t, last]);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, fake.apiBase);
  await p.goto(`${fake.origin}/`);
  if (raw) await p.waitForFunction(() => window.__ready);
  else {
    await p.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
    await p.locator('[data-testid=chat][data-phase=ready]').waitFor();
  }
  const send = async (text) => {
    if (raw) return p.evaluate((t) => window.__send(t), text);
    await p.getByLabel('Message').fill(text);
    await p.getByRole('button', { name: 'Send' }).click();
    await p.locator('[data-testid=chat][data-busy="0"]').waitFor({ timeout: 120_000 });
  };
  const cdp = await context.newCDPSession(p);
  await cdp.send('Performance.enable');
  return { context, p, send, cdp, cost: new Map() };
}

// The page's main thread so far, in ms: its CPU time (what a load elsewhere does not stretch), the
// wall time of its tasks, and the script within them.
async function busy(page) {
  const { metrics } = await page.cdp.send('Performance.getMetrics');
  const of = (name) => metrics.find((m) => m.name === name).value * 1000;
  return { cpu: of('ThreadTime'), task: of('TaskDuration'), script: of('ScriptDuration') };
}

// Main-thread ms per 1,000 updates between two readings.
const per1000 = (a, b, count) => Object.fromEntries(Object.keys(a).map((k) => [k, ((b[k] - a[k]) * 1000) / count]));

async function step(page, rate) {
  const count = (rate * STEP_MS) / 1000;
  await page.p.evaluate(() => { window.__frames = []; });
  const before = await busy(page);
  await page.send(`stream ${rate} ${count}`);
  try {
    await page.p.waitForFunction((n) => window.__frames.at(-1)?.[1] >= n, count, { timeout: 120_000 });
    page.cost.set(rate, per1000(before, await busy(page), count));
  } catch {
    // Not all on screen within two minutes: not sustained; the next step starts from a clean turn.
    await page.p.waitForFunction((n) => window.__frames.at(-1)?.[1] >= n, count, { timeout: 600_000 }).catch(() => {});
    return { ok: false, worst: Infinity, maxGap: NaN, p95: NaN };
  }
  const frames = await page.p.evaluate(() => window.__frames);
  // The first frame showing each update, against its send time.
  let worst = 0;
  let f = 0;
  for (let n = 1; n <= count; n++) {
    while (f < frames.length && frames[f][1] < n) f++;
    if (f >= frames.length) return { ok: false, worst: Infinity };
    worst = Math.max(worst, frames[f][0] - sent[n - 1]);
  }
  const gaps = frames.slice(1).map((fr, i) => fr[0] - frames[i][0]).sort((a, b) => a - b);
  const maxGap = gaps.at(-1) ?? 0;
  const p95 = gaps[Math.floor(gaps.length * 0.95)] ?? 0;
  return { ok: worst <= 100 && maxGap <= 50, worst, maxGap, p95 };
}

async function run(raw) {
  const page = await open(raw);
  await page.cdp.send('HeapProfiler.collectGarbage');
  const opened = (await page.cdp.send('Runtime.getHeapUsage')).usedSize;
  const steps = [];
  for (const rate of RATES) {
    steps.push({ rate, ...(await step(page, rate)) });
    console.error(`${raw ? 'raw page' : 'view'} ${rate}/s done`);
  }
  let sustained = 0;
  for (const s of steps) if (s.ok) sustained = s.rate; else break;
  // The heap after 100,000 updates in all (the steps above sent 155,000 at most; top up to 100,000 fresh).
  const cdp = page.cdp;
  await cdp.send('HeapProfiler.collectGarbage');
  const streamed = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  const before = await busy(page);
  await page.send('stream 16000 100000');
  const complete = await page.p.waitForFunction(() => window.__frames.at(-1)?.[1] >= 100000, null, { timeout: 600_000 })
    .then(() => true, () => false);
  if (!complete) console.error(`${raw ? 'raw page' : 'view'}: not all 100,000 updates on screen after 10 minutes; heap read now`);
  else page.cost.set('100k', per1000(before, await busy(page), 100000));
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  await page.context.close();
  return { steps, sustained, heap, opened, streamed, cost: page.cost };
}

// BENCH_RAW_HEAP and BENCH_RAW_SUSTAINED skip the raw page's run, reusing figures of an earlier one.
const raw = process.env.BENCH_RAW_HEAP !== undefined
  ? { steps: [], sustained: Number(process.env.BENCH_RAW_SUSTAINED), heap: Number(process.env.BENCH_RAW_HEAP), cost: new Map() }
  : await run(true);
const view = await run(false);
await browser.close();
await fake.close();

const line = (name, r) => {
  console.log(`${name}: sustained ${r.sustained}/s, heap after 100,000 updates ${(r.heap / 1048576).toFixed(1)} MiB (${r.heap} bytes)`);
  for (const s of r.steps) {
    console.log(`  ${s.rate}/s: worst on-screen ${s.worst.toFixed(0)} ms, max frame gap ${s.maxGap?.toFixed(0)} ms, p95 gap ${s.p95?.toFixed(1)} ms${s.ok ? '' : ' (not sustained)'}`);
  }
};
line('raw page', raw);
line('conversation view', view);
console.log(`view/raw sustained: ${(view.sustained / Math.max(1, raw.sustained)).toFixed(2)} (goal >= 0.5)`);
console.log(`p95 frame gap at 1000/s: ${view.steps[0].p95.toFixed(1)} ms (goal <= 20)`);
console.log(`heap view/raw: ${(view.heap / raw.heap).toFixed(2)} (goal <= 2)`);

// The figures that do not depend on the machine's load.
const mib = (bytes) => (bytes === undefined ? 'n/a' : `${(bytes / 1048576).toFixed(1)} MiB`);
for (const [name, r] of [['raw page', raw], ['conversation view', view]]) {
  console.log(`${name} heap: ${mib(r.opened)} once open, ${mib(r.streamed)} after the steps, ${mib(r.heap)} after 100,000 more updates`);
}
for (const key of [...RATES, '100k']) {
  const v = view.cost.get(key);
  const r = raw.cost.get(key);
  const label = key === '100k' ? '100,000 at 16000/s' : `${key}/s`;
  const ms = (c) => (c ? `${c.cpu.toFixed(1)} ms CPU (tasks ${c.task.toFixed(1)}, script ${c.script.toFixed(1)})` : 'n/a');
  const ratio = v && r ? ` — view/raw ${(v.cpu / r.cpu).toFixed(2)}` : '';
  console.log(`main thread per 1,000 updates, ${label}: view ${ms(v)}, raw page ${ms(r)}${ratio}`);
}

// By hand: node bench/frontend_hostile/run.mjs AFTER_DIST [BEFORE_DIST] [ROUNDS]
// Hostile messages in the conversation view, in Debian's chromium against the fake backend: each
// message of desktop/frontend/tests/fixtures/hostile (3,000 nested quotes, 40 KB of brackets,
// `*a **a ` × 350 KB, `[a](` × 200 KB, 5 MB of words) is sent by the fake agent as one update; the
// figure is the time from that update leaving the fake to the reply standing complete in the
// transcript, and the longest main-thread task (Long Tasks API) meanwhile. Then a history of 200
// such messages is opened and 40 characters are typed into the composer, 50 ms apart: the longest
// task while typing, and the time until the history was on screen. AFTER_DIST and BEFORE_DIST are
// built frontends (`vite build` of this tree and of the anchor); the two run interleaved, ROUNDS
// times (default 3), and the medians are printed. A wait is cut at CAP_MS and printed as ">".
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import { join, extname } from 'node:path';
import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { serveAcpAgent } from '../../tests/support/fake_acp_agent.mjs';
import { hostile } from '../../desktop/frontend/tests/fixtures/hostile/messages.mjs';

const [after, before, roundsArg] = process.argv.slice(2);
if (!after) throw new Error('usage: run.mjs AFTER_DIST [BEFORE_DIST] [ROUNDS]');
const ROUNDS = Number(roundsArg ?? 3);
const CAP_MS = Number(process.env.CAP_MS ?? 60_000);
const HISTORY = 200;
const WITH_WORDS = process.env.WITH_WORDS !== '0';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
// A browser of its own for every measurement: a page frozen by the anchor cannot slow the next one.
let browser = null;
const launch = async () => {
  await browser?.close().catch(() => {});
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests'] });
};

async function backend() {
  const fake = await startFakeProductBackend();
  fake.answer('/agents/deployments', { body: [{ id: 'a1', name: 'Alpha', state: 'RUNNING', runtime: 'codex' }] });
  fake.answer('/agents/deployments/events/token', { body: { ws_url: `${fake.wsOrigin}/ws/events`, token: 'evt' } });
  fake.socket('/ws/events', (ws) => ws.send(JSON.stringify({ type: 'ready' })));
  const agent = serveAcpAgent(fake);
  agent.sentAt = 0;
  for (const [name, text] of Object.entries(hostile)) {
    agent.scripts[`hostile:${name}`] = async ({ say }) => {
      agent.sentAt = Date.now();
      await say(text);
    };
  }
  return { fake, agent };
}

async function open(dist, fake, storage = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await context.route(`${fake.origin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const file = url.pathname.startsWith('/assets/') || url.pathname === '/favicon.svg' ? url.pathname : null;
    if (/^\/(agents|api)/.test(url.pathname)) return route.continue();
    return route.fulfill({ body: await readFile(join(dist, file ?? '/index.html')), contentType: types[extname(file ?? '.html')] });
  });
  await page.addInitScript(([base, items]) => {
    localStorage.setItem('quellan_web_auth_token', 'tok1');
    localStorage.setItem('quellan_web_api_base', base);
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push([performance.timeOrigin + e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
  }, [fake.apiBase, storage]);
  await page.goto(`${fake.origin}/`);
  await page.getByTestId('roster').getByRole('button', { name: 'Alpha' }).click();
  await page.locator(storage[`acp-session:a1`] ? '[data-testid=chat]' : '[data-testid=chat][data-phase=ready]').waitFor({ timeout: CAP_MS });
  return { context, page };
}

/** The longest task that started at or after `from` (ms since the epoch). */
const longest = (page, from) => page.evaluate((t) => Math.max(0, ...window.__tasks.filter(([at]) => at >= t - 1).map(([, d]) => d)), from);

/** One message: time to show and longest task; a page that never shows it (or crashed) counts as the cap. */
async function oneMessage(dist, name) {
  await launch();
  const { fake, agent } = await backend();
  const { context, page } = await open(dist, fake);
  try {
    const start = Date.now();
    await page.getByLabel('Message').fill(`hostile:${name}`);
    await page.getByLabel('Message').press('Enter');
    const shown = await page.waitForFunction(() => {
      const row = [...document.querySelectorAll('[data-testid=transcript] li[data-role=assistant]')].at(-1);
      if (document.querySelector('[data-pane-boundary]')) return 'crashed';
      return row?.dataset.status === 'completed' && row.querySelector('.text') ? 'shown' : false;
    }, null, { timeout: CAP_MS, polling: 'raf' }).then((h) => h.jsonValue(), () => 'timeout');
    const ms = Date.now() - (agent.sentAt || start);
    const task = await Promise.race([longest(page, start), new Promise((r) => setTimeout(() => r(NaN), 5000))]);
    return { ms: shown === 'shown' ? ms : Infinity, task, outcome: shown };
  } catch (error) {
    return { ms: Infinity, task: Infinity, outcome: `failed: ${error.message.split('\n')[0]}` };
  } finally {
    await context.close().catch(() => {});
    await fake.close();
  }
}

/** A 200-message history of the hostile messages (the 5 MB one once), then typing. */
async function typing(dist) {
  await launch();
  const { fake, agent } = await backend();
  const names = ['quotes.md', 'brackets.md', 'emphasis.md', 'links.md'];
  const sessionId = 'hist';
  for (let i = 0; i < HISTORY; i++) {
    const seq = agent.rows.length + 1;
    if (i % 2 === 0) agent.rows.push({ session_id: sessionId, seq, role: 'user', acp: { method: 'session/prompt', params: { sessionId, prompt: [{ type: 'text', text: `message ${i}` }] } } });
    else {
      const text = WITH_WORDS && i === HISTORY - 1 ? hostile['words.md'] : hostile[names[(i >> 1) % names.length]];
      agent.rows.push({ session_id: sessionId, seq, role: 'assistant', acp: { jsonrpc: '2.0', method: 'session/update', params: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } } });
    }
  }
  fake.routeSession(sessionId);
  fake.answer('/agents/sessions', { body: { items: [{ id: sessionId, agent_id: 'a1', source: 'frontend', updated_at: '2026-01-01T00:00:00Z' }], has_more: false } });
  const t0 = Date.now();
  const opened = await open(dist, fake, { [`acp-session:a1`]: sessionId }).catch((e) => (console.error(e.message), null));
  if (!opened) {
    await fake.close();
    return { history: Infinity, task: NaN, rows: 0 };
  }
  try {
    // The newest page first, then older pages as the transcript is scrolled to its top (for at most
    // 30 s): typing is measured with as much of the history on screen as came by then.
    const rows = () => opened.page.evaluate(() => document.querySelectorAll('[data-testid=transcript] li').length);
    const first = await opened.page.waitForFunction(() => document.querySelectorAll('[data-testid=transcript] li').length >= 40, null, { timeout: CAP_MS, polling: 200 })
      .then(() => true, () => false);
    const history = first ? Date.now() - t0 : Infinity;
    if (!first) {
      if (process.env.SHOT) await opened.page.screenshot({ path: process.env.SHOT });
      return { history, task: NaN, rows: 0 };
    }
    for (const until = Date.now() + 30_000; Date.now() < until && (await rows()) < HISTORY;) {
      await opened.page.evaluate(() => {
        for (let el = document.querySelector('[data-testid=transcript] li'); el; el = el.parentElement) {
          if (el.scrollHeight > el.clientHeight + 10 && /auto|scroll/.test(getComputedStyle(el).overflowY)) {
            el.scrollTop = 0;
            return;
          }
        }
      });
      await opened.page.waitForTimeout(500);
    }
    // Let the worker's parses land, then type.
    await opened.page.waitForTimeout(3000);
    const from = Date.now();
    const box = opened.page.getByLabel('Message');
    await box.click();
    for (const ch of 'typing while a hostile history is shown.') {
      await opened.page.keyboard.type(ch);
      await opened.page.waitForTimeout(50);
    }
    return { history, task: await longest(opened.page, from), rows: await rows() };
  } catch {
    return { history: Infinity, task: Infinity, rows: 0 };
  } finally {
    await opened.context.close().catch(() => {});
    await fake.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const fmt = (ms) => (Number.isFinite(ms) ? `${Math.round(ms)} ms` : `> ${CAP_MS / 1000} s`);

const builds = before ? { before, after } : { after };
const results = {};
for (let round = 0; round < ROUNDS; round++) {
  for (const [label, dist] of Object.entries(builds)) {
    for (const name of process.env.ONLY_TYPING ? [] : Object.keys(hostile)) {
      const r = await oneMessage(dist, name);
      ((results[label] ??= {})[name] ??= []).push(r);
      console.error(`round ${round + 1} ${label} ${name}: ${fmt(r.ms)} (${r.outcome}), longest task ${fmt(r.task)}`);
    }
    const t = await typing(dist);
    ((results[label] ??= {}).typing ??= []).push(t);
    console.error(`round ${round + 1} ${label} typing: newest page ${fmt(t.history)}, ${t.rows} messages on screen, longest task ${fmt(t.task)}`);
  }
}
for (const [label, byName] of Object.entries(results)) {
  console.log(`${label}:`);
  for (const [name, runs] of Object.entries(byName)) {
    if (name === 'typing') console.log(`  200-message history: newest page on screen ${fmt(median(runs.map((r) => r.history)))}, ${median(runs.map((r) => r.rows))} messages on screen; typing, longest task ${fmt(median(runs.map((r) => r.task)))}`);
    else console.log(`  ${name.padEnd(12)} shown ${fmt(median(runs.map((r) => r.ms))).padStart(9)}, longest task ${fmt(median(runs.map((r) => r.task))).padStart(9)}`);
  }
}
await browser?.close();

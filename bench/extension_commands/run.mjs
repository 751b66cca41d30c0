// Commands and events through the selected-tab controller against a bare relay worker, in one
// Chromium run on the same served page: run by hand with `node bench/extension_commands/run.mjs`.
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

const HERE = dirname(fileURLToPath(import.meta.url));
const EXTENSION = join(HERE, '..', '..', 'desktop', 'extension');
const FILES = ['manifest.json', 'background.js', 'constants.js', 'popup.html', 'popup.js', 'popup.css', 'README.md', 'chrome extension.md'];
const N = Number(process.env.BENCH_COUNT ?? 10000);

const work = mkdtempSync(join(tmpdir(), 'extension-bench-'));
function copy(name, worker, extra) {
  const dir = join(work, name);
  mkdirSync(dir);
  for (const f of FILES) copyFileSync(join(EXTENSION, f), join(dir, f));
  for (const [from, to] of extra) copyFileSync(from, join(dir, to));
  writeFileSync(join(dir, 'bench.html'), '<!doctype html><title>bench</title><script src="bench_host.js"></script>');
  const manifest = JSON.parse(readFileSync(join(EXTENSION, 'manifest.json'), 'utf8'));
  manifest.name = `${manifest.name} ${name}`;
  manifest.background.service_worker = worker;
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify(manifest));
  return dir;
}
const controllerDir = copy('controller', 'host_entry.js', [[join(EXTENSION, 'tests', 'host_entry.js'), 'host_entry.js'], [join(HERE, 'bench_host.js'), 'bench_host.js']]);
const relayDir = copy('relay', 'relay_entry.js', [[join(HERE, 'relay_entry.js'), 'relay_entry.js'], [join(HERE, 'bench_host.js'), 'bench_host.js']]);

const server = createServer((_req, res) => { res.setHeader('content-type', 'text/html'); res.end('<!doctype html><title>bench page</title><body></body>'); });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const pageUrl = `http://127.0.0.1:${server.address().port}/bench`;

const context = await chromium.launchPersistentContext(join(work, 'profile'), {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [`--disable-extensions-except=${controllerDir},${relayDir}`, `--load-extension=${controllerDir},${relayDir}`, '--remote-debugging-port=0'],
});
const page = context.pages()[0] ?? await context.newPage();
await page.goto(pageUrl);
while (context.serviceWorkers().length < 2) await context.waitForEvent('serviceworker');
const workerOf = (suffix) => context.serviceWorkers().find((w) => w.url().endsWith(suffix));

async function openHost(worker) {
  const opened = context.waitForEvent('page', { predicate: (p) => p.url().endsWith('/bench.html') });
  await worker.evaluate(() => chrome.windows.create({ url: chrome.runtime.getURL('bench.html'), type: 'popup', focused: false }));
  const host = await opened;
  await host.waitForFunction(() => typeof window.post === 'function');
  return host;
}
const addNodes = (count) => page.evaluate((n) => { for (let i = 0; i < n; i += 1) document.body.appendChild(document.createElement('i')); }, count);


// The worker's heap through the browser's own protocol endpoint.
async function heapOf(scriptSuffix) {
  const [portLine, path] = readFileSync(join(work, 'profile', 'DevToolsActivePort'), 'utf8').split('\n');
  const socket = new WebSocket(`ws://127.0.0.1:${portLine}${path}`);
  await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
  let next = 0;
  const pending = new Map();
  socket.onmessage = (e) => { const m = JSON.parse(e.data); pending.get(m.id)?.(m); };
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    next += 1; pending.set(next, resolve); socket.send(JSON.stringify({ id: next, method, params, sessionId }));
  });
  const { result: { targetInfos } } = await send('Target.getTargets');
  const target = targetInfos.find((t) => t.type === 'service_worker' && t.url.endsWith(scriptSuffix));
  const { result: { sessionId } } = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  await send('HeapProfiler.collectGarbage', {}, sessionId);
  const { result } = await send('Runtime.getHeapUsage', {}, sessionId);
  socket.close();
  return result.usedSize;
}

async function measure(host, template, controller) {
  const p50 = await host.evaluate(({ n, t, c }) => window.roundTrips(n, t, c), { n: N, t: template, c: controller });
  const events = host.evaluate((n) => window.expectEvents(n), N);
  await addNodes(N);
  const { ms } = await events;
  return { p50, eventsPerSecond: (N / ms) * 1000 };
}

// The relay.
const relayHost = await openHost(workerOf('/relay_entry.js'));
const tabId = await relayHost.evaluate((url) => chrome.tabs.query({ url }).then((t) => t[0].id), pageUrl);
await relayHost.evaluate((id) => { window.post({ type: 'attach', tabId: id }); }, tabId);
await relayHost.waitForFunction(() => window.received.some((m) => m.type === 'attached'));
await relayHost.evaluate(() => window.roundTrips(1, { method: 'DOM.enable', params: {} }, false));
await relayHost.evaluate(() => window.roundTrips(1, { method: 'DOM.getDocument', params: { depth: -1 } }, false));
const relay = await measure(relayHost, { method: 'Runtime.evaluate', params: { expression: '1+1' } }, false);
await relayHost.close();

// The controller, on the same tab after a real request and approval.
const controllerHost = await openHost(workerOf('/host_entry.js'));
const agent = { id: 'bench-agent', name: 'Bench' };
const hostId = { id: 'bench-host', name: 'Bench host' };
await controllerHost.evaluate((m) => window.post(m), { type: 'selected-tab/request', requestId: 'b', revision: 1, grantGeneration: 1, agent, host: hostId });
const candidate = await (await controllerHost.waitForFunction(() => window.received.find((m) => m.state?.phase === 'candidate')?.state)).jsonValue();
const binding = { requestId: 'b', revision: 1, candidateId: candidate.candidateId, grantGeneration: 1, agentId: agent.id, hostId: hostId.id };
await controllerHost.evaluate((m) => window.post(m), { type: 'selected-tab/approve', ...binding, candidate: { id: candidate.candidateId, tabId: candidate.tabId, url: candidate.url } });
const active = await (await controllerHost.waitForFunction(() => window.received.find((m) => m.state?.phase === 'active')?.state)).jsonValue();
const command = (method, params) => ({ type: 'selected-tab/command', ...binding, targetId: active.targetId, command: { method, params } });
await controllerHost.evaluate((t) => window.roundTrips(1, t, true), command('DOM.enable', {}));
await controllerHost.evaluate((t) => window.roundTrips(1, t, true), command('DOM.getDocument', { depth: -1 }));
const heapBefore = await heapOf('/host_entry.js');
const ctl = await measure(controllerHost, command('Runtime.evaluate', { expression: '1+1' }), true);
const heapAfter = await heapOf('/host_entry.js');

const report = {
  count: N,
  relay,
  controller: ctl,
  p50Ratio: ctl.p50 / relay.p50,
  eventThroughputRatio: ctl.eventsPerSecond / relay.eventsPerSecond,
  heapGrowthBytes: heapAfter - heapBefore,
};
console.log(JSON.stringify(report, null, 2));
console.log(`p50 ratio ${report.p50Ratio.toFixed(3)} (goal <= 1.15), event ratio ${report.eventThroughputRatio.toFixed(3)} (goal >= 0.85), heap growth ${(report.heapGrowthBytes / 1024).toFixed(1)} KiB (goal <= 1024)`);
await context.close();
server.close();
rmSync(work, { recursive: true, force: true });

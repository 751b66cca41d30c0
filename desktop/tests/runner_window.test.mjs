// The runners view in the program's own window (tools/runner_window.cpp under with_display), run
// as an unprivileged user with the real runner manager and vrell-runner. The product fake serves
// the page (CORS for the app's origin) and lists the runners that registered with the runner fake;
// its control socket is piped through to the runner fake, whose registration the product fake
// announces as live presence.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { KEY, Window, WindowBox, corsFront } from './support/program_window.mjs';
import { IDENTIFIER_DIR, until } from './support/runner_driver.mjs';

// Page helpers: buttons by accessible name, the switch, the runners view.
const PAGE = `
  const named = (root, sel, name) => [...root.querySelectorAll(sel)].find((e) => (e.getAttribute('aria-label') ?? e.innerText.trim()) === name);
  const dialog = () => document.querySelector('[role=dialog][aria-label="Local runner settings"]');
  const view = () => document.querySelector('[data-testid=runners]');
`;

// Pages on 127.0.0.1 that reach for the IPC as any page can: an image, a no-cors fetch (GET and
// POST), a frame's navigation and a blob: frame; each tells the top page "done" when answered.
async function serveAttacker() {
  const http = await import('node:http');
  const done = "top.postMessage('done', '*')";
  const bodies = {
    '/image': `<img src="ipc://localhost/logout" onload="${done}" onerror="${done}">`,
    '/get': `<script>fetch('ipc://localhost/runner_disable', { mode: 'no-cors' }).finally(() => ${done});</script>`,
    '/post': `<script>fetch('ipc://localhost/runner_disable', { mode: 'no-cors', method: 'POST', body: '{}' }).finally(() => ${done});</script>`,
    '/frame': `<iframe src="ipc://localhost/runner_disable" onload="${done}"></iframe>`,
    '/blob': `<script>const html = '<img src=ipc://localhost/logout alt=done title=* onload=top.postMessage(this.alt,this.title) onerror=top.postMessage(this.alt,this.title)>';
      const f = document.createElement('iframe'); f.src = URL.createObjectURL(new Blob([html], { type: 'text/html' })); document.body.appendChild(f);</script>`,
  };
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><html><body>${bodies[req.url] ?? ''}</body></html>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    pages: Object.keys(bodies).map((p) => base + p),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

test('turning the local runner on in the window puts its card under Local', async () => {
  const runners = await startFakeRunnerBackend({
    script: async (conn) => {
      if (await conn.register({})) announce('ready');
    },
  });
  const product = await startFakeProductBackend();
  const events = [];
  const announce = (status) => {
    for (const ws of events) ws.send(JSON.stringify({ type: 'runner.presence', runner_id: runners.runnerId, status }));
  };
  // What the runner fake registered, as the backend lists it.
  const registered = () => runners.registrations.map((r) => ({
    runner_id: runners.runnerId, name: r.json?.name ?? 'runner', kind: 'self_hosted', tags: r.json?.tags ?? [],
    version: r.json?.version ?? null, platform: r.json?.platform ?? null,
    connected: runners.connections.some((c) => !c.closed), ready: runners.connections.some((c) => !c.closed),
    last_seen_at: null,
  }));
  product.answer('/agents/deployments', { body: [{ id: 'a', name: 'Alpha', state: 'RUNNING' }] });
  product.answer('/agents/deployments/events/token', { body: { ws_url: `${product.wsOrigin}/ws/events`, token: 'evt' } });
  product.socket('/ws/events', (ws) => {
    events.push(ws);
    ws.send(JSON.stringify({ type: 'ready' }));
  });
  // Registration is forwarded to the runner fake; a GET lists its registrations.
  product.answer('/agents/runners', {
    handle(request) {
      if (request.method !== 'POST') return { body: registered() };
      const answer = { status: 502, body: '' };
      answer.gate = fetch(`http://127.0.0.1:${runners.port}${request.path}`, {
        method: 'POST', headers: { 'content-type': 'application/json', authorization: request.headers.authorization ?? '' }, body: request.body,
      }).then(async (r) => {
        answer.status = r.status;
        answer.body = await r.text();
      });
      return answer;
    },
  });
  product.answer(`/agents/runners/${runners.runnerId}`, {
    handle: () => (registered().length ? { body: registered()[0] } : { status: 404, body: { detail: 'Runner not found' } }),
  });
  product.socket('/ws/runners', (ws, record) => {
    const query = new URLSearchParams(record.query).toString();
    const upstream = new WebSocket(`ws://127.0.0.1:${runners.port}/ws/runners?${query}`);
    const queued = [];
    ws.on('message', (data, binary) => (upstream.readyState === WebSocket.OPEN ? upstream.send(data, { binary }) : queued.push([data, binary])));
    upstream.on('open', () => queued.splice(0).forEach(([data, binary]) => upstream.send(data, { binary })));
    upstream.on('message', (data, binary) => ws.send(data, { binary }));
    upstream.on('close', () => ws.close());
    upstream.on('error', () => ws.terminate());
    ws.on('close', () => upstream.terminate());
    ws.on('error', () => upstream.terminate());
  });

  const front = await corsFront(product.port);
  const box = new WindowBox(front.apiBase);
  const win = new Window(box);
  try {
    await win.ready();
    await win.until('the roster', `return !!document.querySelector('[data-testid=roster] button');`);
    await win.js(`${PAGE} named(document, 'button', 'Runners').click();`);
    await win.until('the empty inventory', `${PAGE} return view()?.innerText.includes('No runners yet');`);
    // The first read, then the one every ready live-updates socket makes.
    const reads = () => product.requestsTo('/agents/runners').filter((r) => r.method === 'GET').length;
    for (let i = 0; i < 300 && reads() < 2; i++) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(reads(), 2);

    await win.js(`${PAGE} named(view(), 'button', 'Local runner settings').click();`);
    await win.until('the stopped runner', `${PAGE} return dialog()?.querySelector('[data-testid=runner-state]')?.textContent === 'stopped';`);
    // Every state the switch shows from the click on.
    await win.js(`${PAGE}
      const sw = dialog().querySelector('[role=switch]');
      window.__seen = [sw.getAttribute('aria-checked')];
      new MutationObserver(() => window.__seen.push(sw.getAttribute('aria-checked'))).observe(sw, { attributes: true, attributeFilter: ['aria-checked'] });
      sw.click();`);
    await win.until('the running runner', `${PAGE} return dialog()?.querySelector('[data-testid=runner-state]')?.textContent === 'running';`);
    const seen = await win.js('return window.__seen;');
    assert.deepEqual(seen.filter((v, i) => v !== seen[i - 1]), ['false', 'mixed', 'true']);
    assert.equal(await win.js(`return localStorage.getItem('quellan.local-runner.id');`), runners.runnerId);

    // The runner registered once, with the account's key, through the product backend's origin.
    assert.equal(runners.registrations.length, 1);
    assert.equal(runners.registrations[0].headers.authorization, `Bearer ${KEY}`);
    const control = product.sockets.filter((s) => s.path === '/ws/runners');
    assert.equal(control.length, 1);
    assert.equal(control[0].query.token, KEY);
    assert.equal(JSON.parse(fs.readFileSync(path.join(box.state, 'runner.json'), 'utf8')).runner_id, runners.runnerId);

    // A framed page (as an agent's desktop is framed) trying the IPC the ways a page can without the
    // app's own form: the runner keeps running and the account stays signed in.
    const config = fs.readFileSync(path.join(box.root, 'vrell-home', 'config'), 'utf8');
    const attacker = await serveAttacker();
    try {
      const done = await win.js(`
        const pages = ${JSON.stringify(attacker.pages)};
        const results = [];
        for (const url of pages) {
          const answered = new Promise((resolve) => {
            const on = (e) => { if (e.data === 'done') { window.removeEventListener('message', on); resolve('done'); } };
            window.addEventListener('message', on);
          });
          const f = document.createElement('iframe');
          f.setAttribute('sandbox', 'allow-scripts allow-same-origin');
          f.src = url;
          document.body.appendChild(f);
          results.push(await Promise.race([answered, new Promise((r) => setTimeout(() => r('no answer'), 30000))]));
          f.remove();
        }
        return results;`);
      assert.deepEqual(done, attacker.pages.map(() => 'done'));
    } finally {
      await attacker.close();
    }
    assert.equal(await win.js(`${PAGE} return (await window.__QUELLAN_IPC__.invoke('runner_status')).state;`), 'running');
    assert.ok(runners.connections.some((c) => !c.closed), 'the runner left its control socket');
    assert.equal(fs.readFileSync(path.join(box.root, 'vrell-home', 'config'), 'utf8'), config);
    assert.equal(fs.readFileSync(path.join(box.root, 'data', IDENTIFIER_DIR, 'local-runner', 'enabled'), 'utf8'), '1');

    // Presence brought the card in without a second read of the list; the stored id makes it Local.
    await win.js(`${PAGE} named(dialog(), 'button', 'Close').click();`);
    const card = `view()?.querySelector('[data-group=local] [data-runner="${runners.runnerId}"]')`;
    await win.until('the Local card', `${PAGE} return !!${card}?.querySelector('[role=switch][aria-checked=true]');`);
    const headings = await win.js(`${PAGE} return [...view().querySelectorAll('h3')].map((h) => h.textContent);`);
    assert.ok(headings.includes('LOCAL · 1'), JSON.stringify(headings));
    assert.equal(reads(), 2);

    // Off from the card: the runner process ends and the switch follows.
    await win.js(`${PAGE} ${card}.querySelector('[role=switch]').click();`);
    await win.until('the stopped card', `${PAGE} return ${card}?.querySelector('[data-testid=runner-state]')?.textContent === 'stopped';`);
    assert.equal(fs.readFileSync(path.join(box.root, 'data', IDENTIFIER_DIR, 'local-runner', 'enabled'), 'utf8'), '0');
    await until('the control socket closed', () => runners.connections.every((c) => c.closed), 30000);
  } finally {
    await win.end();
    await front.close();
    await product.close();
    await runners.close();
    box.remove();
  }
});

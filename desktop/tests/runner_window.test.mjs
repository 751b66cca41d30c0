// The runners view in the program's own window (tools/runner_window.cpp under with_display), run
// as an unprivileged user with the real runner manager and vrell-runner. The product fake serves
// the page (CORS for the app's origin) and lists the runners that registered with the runner fake;
// its control socket is piped through to the runner fake, whose registration the product fake
// announces as live presence.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { WebSocket } from 'ws';

import { startFakeProductBackend } from '../../tests/support/fake_product_backend.mjs';
import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { ACCOUNT, BIN, IDENTIFIER_DIR, USER, chownTree, until } from './support/runner_driver.mjs';

const KEY = 'qk_window_key';

// The app's page lives on its own origin: a front on 127.0.0.1 answers preflights and adds CORS
// headers to every answer of the product fake behind it; socket upgrades pass through unchanged.
async function corsFront(port) {
  const allow = (req) => ({
    'access-control-allow-origin': req.headers.origin ?? '*',
    'access-control-allow-methods': 'GET, POST, PATCH, PUT, DELETE',
    'access-control-allow-headers': req.headers['access-control-request-headers'] ?? '',
  });
  const server = http.createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, allow(req));
      res.end();
      return;
    }
    const upstream = http.request({ host: '127.0.0.1', port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, { ...answer.headers, ...allow(req) });
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('upgrade', (req, socket, head) => {
    const upstream = net.connect(port, '127.0.0.1', () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    apiBase: `http://127.0.0.1:${server.address().port}/api`,
    async close() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A directory with bin/ (the window tool and the real runner), a home, XDG directories and
// VRELL_HOME holding the account's key and the product fake's base.
class WindowBox {
  constructor(apiBase) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'runner-window-'));
    fs.chmodSync(this.root, 0o755);
    for (const d of ['bin', 'home', 'data', 'config', 'cache', 'runtime', 'vrell-home']) fs.mkdirSync(path.join(this.root, d));
    fs.chmodSync(path.join(this.root, 'runtime'), 0o700);
    for (const name of ['desktop_runner_window', 'vrell-runner']) {
      fs.copyFileSync(path.join(BIN, name), path.join(this.root, 'bin', name));
      fs.chmodSync(path.join(this.root, 'bin', name), 0o755);
    }
    fs.writeFileSync(path.join(this.root, 'vrell-home', 'config'), `VRELL_API_KEY=${KEY}\nVRELL_API_BASE=${apiBase}\n`);
    this.state = path.join(this.root, 'data', IDENTIFIER_DIR, 'local-runner', 'state');
    chownTree(this.root);
  }
  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// The window tool on its own session bus; JavaScript bodies are answered by id.
class Window {
  constructor(box) {
    const dir = (d) => path.join(box.root, d);
    const passed = ['DISPLAY', 'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS', 'WEBKIT_DISABLE_COMPOSITING_MODE',
      'WEBKIT_DISABLE_DMABUF_RENDERER', 'LIBGL_ALWAYS_SOFTWARE', 'GDK_BACKEND', 'NO_AT_BRIDGE', 'GSETTINGS_BACKEND', 'GIO_USE_VFS'];
    const env = {
      HOME: dir('home'), USER, PATH: '/usr/local/bin:/usr/bin:/bin', LANG: 'C.UTF-8',
      XDG_DATA_HOME: dir('data'), XDG_CONFIG_HOME: dir('config'), XDG_CACHE_HOME: dir('cache'), XDG_RUNTIME_DIR: dir('runtime'),
      VRELL_HOME: dir('vrell-home'),
      ...Object.fromEntries(passed.filter((n) => process.env[n] !== undefined).map((n) => [n, process.env[n]])),
    };
    const program = ['dbus-run-session', '--', path.join(dir('bin'), 'desktop_runner_window')];
    const argv = ACCOUNT ? ['setpriv', '--reuid', String(ACCOUNT.uid), '--regid', String(ACCOUNT.gid), '--clear-groups', '--', ...program] : program;
    this.child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    this.stderr = '';
    this.lines = [];
    this.pending = new Map();
    this.next = 1;
    let partial = '';
    this.child.stdout.on('data', (d) => {
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        let json;
        try { json = JSON.parse(line); } catch { continue; }
        this.lines.push(json);
        if (json.id !== undefined && this.pending.has(json.id)) {
          this.pending.get(json.id)(json);
          this.pending.delete(json.id);
        }
      }
    });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exit = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }
  async ready() {
    return until('the window', () => this.lines.find((l) => l.ready), 90000);
  }
  // The value of an async function body (JSON-able) in the page.
  async js(body) {
    const id = this.next++;
    const answer = new Promise((resolve) => this.pending.set(id, resolve));
    this.child.stdin.write(`${JSON.stringify({ id, js: `return JSON.stringify(await (async () => { ${body} })() ?? null);` })}\n`);
    const reply = await answer;
    if ('error' in reply) throw new Error(`page: ${reply.error}`);
    return JSON.parse(reply.ok);
  }
  // Waits until the body answers something truthy; fails with the page's text.
  async until(what, body, timeoutMs = 90000) {
    try {
      return await until(what, () => this.js(body), timeoutMs);
    } catch (e) {
      const text = await this.js('return document.body ? document.body.innerText : ""').catch(() => '');
      throw new Error(`${e.message}\npage text: ${text}\nstderr: ${this.stderr.slice(-4000)}`);
    }
  }
  async end() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.stdin.end();
    const t = setTimeout(() => process.kill(-this.child.pid, 'SIGKILL'), 60000);
    await this.exit;
    clearTimeout(t);
  }
}

// Page helpers: buttons by accessible name, the switch, the runners view.
const PAGE = `
  const named = (root, sel, name) => [...root.querySelectorAll(sel)].find((e) => (e.getAttribute('aria-label') ?? e.textContent.trim()) === name);
  const dialog = () => document.querySelector('[role=dialog][aria-label="Local runner settings"]');
  const view = () => document.querySelector('[data-testid=runners]');
`;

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
    assert.equal(product.requestsTo('/agents/runners').filter((r) => r.method === 'GET').length, 1);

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

    // Presence brought the card in without a second read of the list; the stored id makes it Local.
    await win.js(`${PAGE} named(dialog(), 'button', 'Close').click();`);
    const card = `view()?.querySelector('[data-group=local] [data-runner="${runners.runnerId}"]')`;
    await win.until('the Local card', `${PAGE} return !!${card}?.querySelector('[role=switch][aria-checked=true]');`);
    const headings = await win.js(`${PAGE} return [...view().querySelectorAll('h3')].map((h) => h.textContent);`);
    assert.ok(headings.includes('LOCAL · 1'), JSON.stringify(headings));
    assert.equal(product.requestsTo('/agents/runners').filter((r) => r.method === 'GET').length, 1);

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

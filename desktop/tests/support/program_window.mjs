// The program's own window for node tests: a CORS front for the product fake, a box of
// directories holding the window tool and the account's key, and the window tool itself
// (tools/runner_window.cpp) on its own session bus, run as the unprivileged test user when there
// is one, answering JavaScript bodies by id.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { ACCOUNT, BIN, IDENTIFIER_DIR, USER, chownTree, until } from './runner_driver.mjs';

export const KEY = 'qk_window_key';

// The app's page lives on its own origin: a front on 127.0.0.1 answers preflights and adds CORS
// headers to every answer of the product fake behind it; socket upgrades pass through unchanged
// unless `upgrade` takes them (returns true).
export async function corsFront(port, { upgrade = () => false } = {}) {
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
    if (upgrade(req, socket, head)) return;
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
export class WindowBox {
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

// gnome-keyring's Secret Service on the window's bus, its login keyring unlocked (as with_keyring).
const KEYRING = `printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
for _ in $(seq 1 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.05
done
exec "$@"`;

// The window tool on its own session bus (with `keyring`, gnome-keyring's Secret Service on it;
// `env` adds variables); JavaScript bodies are answered by id.
export class Window {
  constructor(box, { keyring = false, env: extra = {} } = {}) {
    const dir = (d) => path.join(box.root, d);
    const passed = ['DISPLAY', 'WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS', 'WEBKIT_DISABLE_COMPOSITING_MODE',
      'WEBKIT_DISABLE_DMABUF_RENDERER', 'LIBGL_ALWAYS_SOFTWARE', 'GDK_BACKEND', 'NO_AT_BRIDGE', 'GSETTINGS_BACKEND', 'GIO_USE_VFS'];
    const env = {
      HOME: dir('home'), USER, PATH: '/usr/local/bin:/usr/bin:/bin', LANG: 'C.UTF-8',
      XDG_DATA_HOME: dir('data'), XDG_CONFIG_HOME: dir('config'), XDG_CACHE_HOME: dir('cache'), XDG_RUNTIME_DIR: dir('runtime'),
      VRELL_HOME: dir('vrell-home'),
      ...Object.fromEntries(passed.filter((n) => process.env[n] !== undefined).map((n) => [n, process.env[n]])),
      ...extra,
    };
    const tool = path.join(dir('bin'), 'desktop_runner_window');
    const program = keyring ? ['dbus-run-session', '--', 'sh', '-c', KEYRING, 'sh', tool] : ['dbus-run-session', '--', tool];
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

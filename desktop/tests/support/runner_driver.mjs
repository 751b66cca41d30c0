// Drives tools/runner_driver.cpp (the desktop's runner commands without a window) as an
// unprivileged user in a sandbox of its own: shared by runner_driver.test.mjs and
// bench/desktop_runner.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.VRELL_BIN_DIR;
export const SRC = process.env.VRELL_SOURCE_DIR;
export const USER = 'quellan-runner-test';
export const IDENTIFIER_DIR = 'com.quellan.desktop.dev';
export const DESKTOP_VERSION = '0.14.0';
export const DOT = ' \u00b7 ';

// The unprivileged user (created once when running as root, as CI does).
export function account() {
  if (process.getuid() !== 0) return null;
  try {
    execFileSync('id', ['-u', USER], { stdio: 'ignore' });
  } catch {
    try {
      execFileSync('useradd', ['--system', '--user-group', '--no-create-home', '--shell', '/usr/sbin/nologin', USER]);
    } catch (e) {
      // Another test process may have made it meanwhile.
      execFileSync('id', ['-u', USER], { stdio: 'ignore' });
    }
  }
  const uid = Number(execFileSync('id', ['-u', USER]).toString().trim());
  const gid = Number(execFileSync('id', ['-g', USER]).toString().trim());
  return { uid, gid };
}
export const ACCOUNT = account();

export function chownTree(dir) {
  if (!ACCOUNT) return;
  execFileSync('chown', ['-R', `${ACCOUNT.uid}:${ACCOUNT.gid}`, dir]);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function until(what, fn, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A directory with bin/ (the driver and what sits beside it), a home, XDG data and VRELL_HOME.
export class Sandbox {
  constructor(beside = 'real') {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'runner-driver-'));
    fs.chmodSync(this.root, 0o755);
    this.bin = path.join(this.root, 'bin');
    this.home = path.join(this.root, 'home');
    this.data = path.join(this.root, 'data');
    this.vrellHome = path.join(this.root, 'vrell-home');
    for (const d of [this.bin, this.home, this.data, this.vrellHome]) fs.mkdirSync(d, { recursive: true });
    fs.copyFileSync(path.join(BIN, 'desktop_runner_driver'), path.join(this.bin, 'desktop_runner_driver'));
    fs.chmodSync(path.join(this.bin, 'desktop_runner_driver'), 0o755);
    this.runner = path.join(this.bin, 'vrell-runner');
    if (beside === 'real') {
      fs.copyFileSync(path.join(BIN, 'vrell-runner'), this.runner);
      fs.chmodSync(this.runner, 0o755);
    } else if (beside === 'fake') {
      fs.copyFileSync(path.join(SRC, 'desktop/tests/fixtures/runner/fake_runner.sh'), this.runner);
      fs.chmodSync(this.runner, 0o755);
    } else if (beside === 'symlink') {
      fs.copyFileSync(path.join(BIN, 'vrell-runner'), path.join(this.bin, 'real-runner'));
      fs.chmodSync(path.join(this.bin, 'real-runner'), 0o755);
      fs.symlinkSync(path.join(this.bin, 'real-runner'), this.runner);
    } else if (beside === 'directory') {
      fs.mkdirSync(this.runner);
    } else if (beside === 'not-executable') {
      fs.copyFileSync(path.join(BIN, 'vrell-runner'), this.runner);
      fs.chmodSync(this.runner, 0o644);
    }
    this.apiBase = 'http://127.0.0.1:9';
    this.storeKey('qk_stored_key');
    this.settings = path.join(this.data, IDENTIFIER_DIR, 'local-runner');
    this.state = path.join(this.settings, 'state');
  }
  storeKey(key) {
    this.key = key;
    fs.writeFileSync(path.join(this.vrellHome, 'config'), `VRELL_API_KEY=${key}\nVRELL_API_BASE=${this.apiBase}\n`);
  }
  // The stored API base: runner_enable accepts only the control URL it gives.
  storeBase(url) {
    this.apiBase = url;
    this.storeKey(this.key);
  }
  // The stored API base of a fake runner backend on 127.0.0.1.
  useBackend(backend) {
    this.storeBase(`http://127.0.0.1:${backend.port}`);
  }
  // The desktop's own proxy settings (custom mode), read at start-up.
  customProxy(url) {
    const dir = path.join(this.data, IDENTIFIER_DIR);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'config'), `VRELL_HTTP_PROXY=${url}\n`);
  }
  file(name) {
    return path.join(this.bin, name);
  }
  set(name, bytes = '') {
    fs.writeFileSync(this.file(name), bytes);
  }
  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// One driver process; commands are answered by id.
export class Driver {
  constructor(box, { env = {}, durations = '', asRoot = false } = {}) {
    this.box = box;
    chownTree(box.root);
    const environment = {
      HOME: box.home,
      USER: USER,
      PATH: '/usr/local/bin:/usr/bin:/bin',
      XDG_DATA_HOME: box.data,
      XDG_CONFIG_HOME: path.join(box.home, '.config'),
      VRELL_HOME: box.vrellHome,
      VRELL_API_KEY: 'desktop-env-key',
      LANG: 'C.UTF-8',
      QUELLAN_DESKTOP_TEST_DURATIONS: durations,
      ...env,
    };
    const program = path.join(box.bin, 'desktop_runner_driver');
    const args = ACCOUNT && !asRoot
      ? ['--reuid', String(ACCOUNT.uid), '--regid', String(ACCOUNT.gid), '--clear-groups', '--', program]
      : [];
    this.child = spawn(args.length ? 'setpriv' : program, args, { env: environment, stdio: ['pipe', 'pipe', 'pipe'] });
    this.next = 1;
    this.pending = new Map();
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    let partial = '';
    this.child.stdout.on('data', (d) => {
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const json = JSON.parse(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
        this.lines.push(json);
        if (json.id !== undefined && this.pending.has(json.id)) {
          this.pending.get(json.id)(json);
          this.pending.delete(json.id);
        }
        for (const w of this.waiters.splice(0)) w();
      }
    });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exit = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }
  async line(pred, timeoutMs = 30000) {
    return until('a driver line', () => this.lines.find(pred), timeoutMs);
  }
  async ready() {
    const r = await this.line((l) => l.ready);
    this.pid = r.pid;
    return r;
  }
  call(cmd, args = {}) {
    const id = this.next++;
    this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    return new Promise((resolve) => this.pending.set(id, resolve));
  }
  async ok(cmd, args = {}) {
    const answer = await this.call(cmd, args);
    assert.ok('ok' in answer, `${cmd}: ${JSON.stringify(answer)}\n${this.stderr}`);
    return answer.ok;
  }
  async status() {
    return this.ok('runner_status');
  }
  async waitStatus(pred, what, timeoutMs = 30000) {
    let last;
    try {
      return await until(what, async () => {
        last = await this.status();
        return pred(last) ? last : null;
      }, timeoutMs);
    } catch (e) {
      throw new Error(`${e.message}; last status ${JSON.stringify(last)}; stderr ${this.stderr}`);
    }
  }
  // The runner child of the driver (setpriv execs the driver, so the pid is the driver's).
  runnerPid() {
    const pid = this.pid;
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      for (const child of children.split(/\s+/).filter(Boolean)) {
        const exe = fs.readlinkSync(`/proc/${child}/exe`);
        if (exe === this.box.runner || exe.startsWith('/usr/bin/dash') || exe.startsWith('/bin/dash')) return Number(child);
      }
    }
    return null;
  }
  async end() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const t = setTimeout(() => this.child.kill('SIGKILL'), 30000);
      await this.exit;
      clearTimeout(t);
    }
  }
}

export function lifecycle(box) {
  const file = path.join(box.state, 'lifecycle.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

export async function startTinyproxy(dir) {
  const port = await freePort();
  const conf = path.join(dir, 'tinyproxy.conf');
  const log = path.join(dir, 'tinyproxy.log');
  fs.writeFileSync(conf, [`Port ${port}`, 'Listen 127.0.0.1', 'Timeout 60', 'MaxClients 20', 'LogLevel Info',
    `LogFile "${log}"`, ''].join('\n'));
  const child = spawn('tinyproxy', ['-d', '-c', conf], { stdio: 'ignore' });
  await until('tinyproxy', () => new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  }));
  return {
    port, log,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}


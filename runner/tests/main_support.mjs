// Drives the built vrell-runner: spawn with a private home, follow its stderr lifecycle lines.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const BIN = path.join(process.env.VRELL_BIN_DIR ?? '', 'vrell-runner');

export function tempDir(prefix = 'vrell-runner-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A home without configuration, so nothing outside the test is read.
// Whether a process with this pid exists (a zombie counts).
export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export function baseEnv(home, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    VRELL_HOME: path.join(home, '.quellan'),
  };
  return { ...env, ...extra };
}

export class RunnerProcess {
  constructor(args, { env, stdin = 'pipe' } = {}) {
    this.child = spawn(BIN, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
    this.stdout = '';
    this.stderr = '';
    this.records = [];
    this.waiters = [];
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        this.wake();
        resolve({ code, signal });
      });
    });
    this.child.stdout.on('data', (d) => { this.stdout += d; });
    let partial = '';
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        try {
          const json = JSON.parse(line);
          if (json && typeof json.event === 'string') this.records.push({ line, json });
        } catch { /* not a lifecycle line */ }
      }
      this.wake();
    });
  }

  get pid() { return this.child.pid; }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  events() { return this.records.map((r) => r.json.event); }

  // Waits until `predicate(records)` holds; fails when the runner exits first or time runs out.
  async until(predicate, what, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (predicate(this.records)) return this.records;
      if (this.exited) throw new Error(`runner exited (${JSON.stringify(this.exited)}) before ${what}; stderr:\n${this.stderr}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}; stderr:\n${this.stderr}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
  }

  // Waits for the n-th record (1-based count) with that event.
  async event(name, count = 1, timeoutMs = 30000) {
    await this.until((rs) => rs.filter((r) => r.json.event === name).length >= count, `${count} x ${name}`, timeoutMs);
    return this.records.filter((r) => r.json.event === name)[count - 1].json;
  }

  kill(signal = 'SIGTERM') { this.child.kill(signal); }

  async stop() {
    if (!this.exited) this.child.kill('SIGKILL');
    await this.exit;
  }
}

// Runs to completion and collects output.
export async function runToEnd(args, env, timeoutMs = 30000) {
  const p = new RunnerProcess(args, { env });
  p.child.stdin.end();
  const t = setTimeout(() => p.child.kill('SIGKILL'), timeoutMs);
  const { code, signal } = await p.exit;
  clearTimeout(t);
  await new Promise((r) => setImmediate(r));
  return { code, signal, stdout: p.stdout, stderr: p.stderr, records: p.records };
}

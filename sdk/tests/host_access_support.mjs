// Runs the host-access probe (the agent end's operations on a runtime) against the fake relay.

import { spawn } from 'node:child_process';
import path from 'node:path';

export const BEARER = 'bearer-secret-7f3a';
export const PROOF = 'proof-secret-91c2';

const bin = process.env.VRELL_BIN_DIR ?? path.resolve('build/bin');

// Collects a probe's JSON output lines into `run.lines`; every line or the exit runs the waiters.
export function collectLines(child) {
  const run = { child, lines: [], stdout: '', stderr: '', waiters: new Set(), exited: false, code: null };
  const wake = () => {
    for (const w of [...run.waiters]) if (w()) run.waiters.delete(w);
  };
  child.stdout.on('data', (chunk) => {
    run.stdout += chunk;
    let nl;
    while ((nl = run.stdout.indexOf('\n')) >= 0) {
      run.lines.push(JSON.parse(run.stdout.slice(0, nl)));
      run.stdout = run.stdout.slice(nl + 1);
    }
    wake();
  });
  child.stderr.on('data', (chunk) => {
    run.stderr += chunk;
  });
  child.on('exit', (code) => {
    run.exited = true;
    run.code = code;
    wake();
  });
  return run;
}

// Starts the probe; `lines` collects its JSON output lines, `line(n)` waits for the n-th.
export function probe(op, base, args, { durations = '', env = {} } = {}) {
  const child = spawn(path.join(bin, 'host_access_probe'), [op, base], {
    env: {
      ...process.env,
      VRELL_AGENTS_API_KEY: BEARER,
      VRELL_HOST_RUNTIME_PROOF: PROOF,
      VRELL_ACP_TEST_DURATIONS: durations,
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const run = collectLines(child);
  child.stdin.end(JSON.stringify(args));
  run.line = (n = 0, { timeoutMs = 30000 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        if (run.lines.length > n) {
          clearTimeout(timer);
          resolve(run.lines[n]);
          return true;
        }
        if (run.exited) {
          clearTimeout(timer);
          reject(new Error(`probe exited (${run.code}) with ${run.lines.length} lines: ${run.stderr}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        run.waiters.delete(check);
        reject(new Error(`probe line ${n} not within ${timeoutMs} ms`));
      }, timeoutMs);
      if (!check()) run.waiters.add(check);
    });
  run.exit = () =>
    new Promise((resolve) => {
      if (run.exited) resolve(run.code);
      else child.on('exit', (code) => resolve(code));
    });
  run.kill = () => {
    if (!run.exited) child.kill('SIGKILL');
  };
  // Nothing the probe wrote carries a credential.
  run.clean = () => {
    const all = JSON.stringify(run.lines) + run.stdout + run.stderr;
    return !all.includes(BEARER) && !all.includes(PROOF);
  };
  return run;
}

// The one outcome of a request or exec probe.
export async function outcome(op, base, args, options) {
  const run = probe(op, base, args, options);
  const line = await run.line(0);
  await run.exit();
  if (!run.clean()) throw new Error('a credential reached the probe output');
  return line;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Runs the host publisher probe (the control loop or one stream task) against the fake relay.

import { spawn } from 'node:child_process';
import path from 'node:path';

import { collectLines } from './host_access_support.mjs';

export const BEARER = 'host-bearer-secret-40e1';
export const HOST_PROOF = 'host-proof-secret-b7d2';

const bin = process.env.VRELL_BIN_DIR ?? path.resolve('build/bin');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Starts the probe; `lines` collects its JSON lines; `waitLine(pred)` waits for a matching one.
export function publisherProbe(mode, base, { durations = '', env = {} } = {}) {
  const child = spawn(path.join(bin, 'host_publisher_probe'), [mode, base], {
    env: { ...process.env, VRELL_AGENTS_API_KEY: BEARER, VRELL_ACP_TEST_DURATIONS: durations, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const run = collectLines(child);
  run.send = (value) => child.stdin.write(`${JSON.stringify(value)}\n`);
  // The first line (from `from` on) for which `pred` holds.
  run.waitLine = (pred, { timeoutMs = 30000, from = 0 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = run.lines.slice(from).find(pred);
        if (found) {
          clearTimeout(timer);
          resolve(found);
          return true;
        }
        if (run.exited) {
          clearTimeout(timer);
          reject(new Error(`probe exited (${run.code}) with ${JSON.stringify(run.lines)}: ${run.stderr}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        run.waiters.delete(check);
        reject(new Error(`no matching probe line within ${timeoutMs} ms: ${JSON.stringify(run.lines)}`));
      }, timeoutMs);
      if (!check()) run.waiters.add(check);
    });
  run.ended = (options) => run.waitLine((l) => 'ended' in l, options).then((l) => l.ended);
  run.kill = () => {
    if (!run.exited) child.kill('SIGKILL');
  };
  run.clean = () => {
    const all = JSON.stringify(run.lines) + run.stdout + run.stderr;
    return !all.includes(BEARER) && !all.includes(HOST_PROOF);
  };
  return run;
}

// A control script: checks the hello, advertises, then hands the connection on.
export async function advertise(conn) {
  const hello = await conn.helloMessage();
  conn.send({ type: 'advertised', host_proof: HOST_PROOF });
  return hello;
}

// Frames of `type` received so far on a connection (after the hello).
export function framesOf(conn, type) {
  return conn.messages.slice(1).filter((m) => m.json?.type === type);
}

// The next frame of `type` (others are skipped).
export async function nextOf(conn, type, options) {
  for (;;) {
    const m = await conn.next(options);
    if (m.json?.type === type) return m;
  }
}

// Runs the Mac sharing driver (the manager behind the command table, without a window) with a
// credential home whose agents API base points at a fake host relay.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const API_KEY = 'desktop-api-key-secret-6c2f';
export const HOST_PROOF = 'advertised-host-proof-0d9e';

const bin = process.env.VRELL_BIN_DIR ?? path.resolve('build/bin');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A credential home with the API key (none when `signedIn` is false).
export function credentialHome({ signedIn = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mac-sharing-home-'));
  if (signedIn) fs.writeFileSync(path.join(dir, 'config'), `VRELL_API_KEY=${API_KEY}\n`, { mode: 0o600 });
  return dir;
}

// The application's data directory, where the saved proxy settings live; `proxy` saves a Custom
// proxy the driver then has in effect from its start.
export function dataHome({ proxy } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mac-sharing-data-'));
  const app = path.join(dir, 'com.quellan.desktop.dev');
  fs.mkdirSync(app);
  if (proxy) fs.writeFileSync(path.join(app, 'config'), `VRELL_HTTP_PROXY=${proxy}\n`, { mode: 0o600 });
  return dir;
}

export function startDriver({ agentsBase, home = credentialHome(), data = dataHome(), durations = '', env = {} }) {
  const cleanEnv = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VRELL_') || k.endsWith('_DIR') || k === 'VRELL_NODE'));
  const child = spawn(path.join(bin, 'mac_sharing_driver'), [], {
    env: { ...cleanEnv, XDG_DATA_HOME: data, VRELL_HOME: home, VRELL_AGENTS_API_BASE: agentsBase, VRELL_ACP_TEST_DURATIONS: durations, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const d = { child, lines: [], stdout: '', stderr: '', waiters: new Set(), exited: false, nextId: 1 };
  const wake = () => {
    for (const w of [...d.waiters]) if (w()) d.waiters.delete(w);
  };
  child.stdout.on('data', (chunk) => {
    d.stdout += chunk;
    let nl;
    while ((nl = d.stdout.indexOf('\n')) >= 0) {
      d.lines.push(JSON.parse(d.stdout.slice(0, nl)));
      d.stdout = d.stdout.slice(nl + 1);
    }
    wake();
  });
  child.stderr.on('data', (chunk) => {
    d.stderr += chunk;
  });
  child.on('exit', () => {
    d.exited = true;
    wake();
  });
  d.waitLine = (pred, { timeoutMs = 30000, from = 0 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = d.lines.slice(from).find(pred);
        if (found) {
          clearTimeout(timer);
          resolve(found);
          return true;
        }
        if (d.exited) {
          clearTimeout(timer);
          reject(new Error(`driver exited: ${d.stderr}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        d.waiters.delete(check);
        reject(new Error(`no matching driver line within ${timeoutMs} ms: ${JSON.stringify(d.lines).slice(-2000)}`));
      }, timeoutMs);
      if (!check()) d.waiters.add(check);
    });
  // Sends a command; resolves with {ok} or {error}.
  d.start = (cmd, args = {}) => {
    const id = d.nextId++;
    child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    return d.waitLine((l) => l.id === id);
  };
  d.call = async (cmd, args) => {
    const answer = await d.start(cmd, args);
    return answer;
  };
  d.ok = async (cmd, args) => {
    const answer = await d.start(cmd, args);
    if (!('ok' in answer)) throw new Error(`${cmd} failed: ${answer.error}`);
    return answer.ok;
  };
  d.disconnect = () => {
    child.stdin.write('{"disconnect":true}\n');
    return d.waitLine((l) => l.disconnected);
  };
  d.events = () => d.lines.filter((l) => l.event === 'mac-sharing-request-changed').map((l) => l.payload);
  // The next request-list event after the `n` already seen that satisfies `pred`.
  d.waitEvent = (pred, options) =>
    d.waitLine((l) => l.event === 'mac-sharing-request-changed' && pred(l.payload), options).then((l) => l.payload);
  d.stop = () => {
    if (!d.exited) child.kill('SIGKILL');
  };
  d.clean = () => {
    const all = JSON.stringify(d.lines) + d.stdout + d.stderr;
    return !all.includes(API_KEY) && !all.includes(HOST_PROOF);
  };
  return d;
}

// Helpers of the relay connector's node tests: the probe process (adapters/tests/tools/mirel_probe)
// with its JSON lines, keys, events signed in node and owner attestation tags.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { schnorr } from '@noble/curves/secp256k1.js';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';

export const probePath = path.join(process.env.VRELL_BIN_DIR, 'mirel_probe');
export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const now = () => Math.floor(Date.now() / 1000);

export function keypair() {
  const sk = generateSecretKey();
  return { sk, skHex: hex(sk), pk: getPublicKey(sk) };
}

export function sign(key, template) {
  return finalizeEvent({ created_at: now(), content: '', tags: [], ...template }, key.sk);
}

// ["auth", owner, conditions, sig] vouching for `agentPk`, as compact JSON.
export function attestation(owner, agentPk, conditions = '') {
  const digest = createHash('sha256').update(`nostr:agent-auth:${agentPk}:${conditions}`).digest();
  const sig = hex(schnorr.sign(digest, owner.sk));
  return JSON.stringify(['auth', owner.pk, conditions, sig]);
}

// The environment a probe runs with: nothing inherited but PATH, so stray settings cannot leak in.
export function probeEnv(extra) {
  return { PATH: process.env.PATH, ...extra };
}

// Runs the probe to its end (command line and configuration checks).
export function runProbe(args, env) {
  return spawnSync(probePath, args, { env, encoding: 'utf8' });
}

export class Probe {
  constructor(args, env) {
    this.child = spawn(probePath, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.logs = [];
    this.waiters = new Set();
    this.nextId = 1;
    let out = '';
    this.child.stdout.on('data', (d) => {
      out += d.toString();
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl);
        out = out.slice(nl + 1);
        try {
          this.lines.push(JSON.parse(line));
        } catch {
          this.lines.push({ raw: line });
        }
        this.poke();
      }
    });
    let err = '';
    this.child.stderr.on('data', (d) => {
      err += d.toString();
      let nl;
      while ((nl = err.indexOf('\n')) >= 0) {
        this.logs.push(err.slice(0, nl));
        err = err.slice(nl + 1);
        this.poke();
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }
  poke() {
    for (const w of [...this.waiters]) w();
  }
  // Resolves with the predicate's first truthy answer over the lines and logs.
  waitFor(predicate, ms = 30000, what = 'probe output') {
    return new Promise((resolve, reject) => {
      const check = () => {
        const value = predicate(this);
        if (value) {
          clearTimeout(timer);
          this.waiters.delete(check);
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`timed out waiting for ${what}\nlines: ${JSON.stringify(this.lines).slice(-3000)}\nlogs:\n${this.logs.slice(-30).join('\n')}`));
      }, ms);
      this.waiters.add(check);
      check();
    });
  }
  send(request) {
    const id = this.nextId++;
    this.child.stdin.write(JSON.stringify({ id, ...request }) + '\n');
    return id;
  }
  // Sends the request and waits for its first answer carrying `key` (default: any answer).
  async call(request, key, ms) {
    const id = this.send(request);
    return this.waitFor((p) => p.lines.find((l) => l.id === id && (!key || key in l || 'error' in l)), ms, `answer to ${request.op}`);
  }
  log(message) {
    return this.logs.filter((l) => l.includes(message));
  }
  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

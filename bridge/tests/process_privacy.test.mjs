// The built vrell-acp keeps its environment and memory from other processes of its own user (its
// agents run as that user): /proc/<pid>/environ of a running vrell-acp cannot be read. As root (CI)
// both run as an unprivileged user, since root reads any process's environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync, chownSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { bridgeBin } from './mcp_support.mjs';

const USER = 'vrell-acp-test';

// The unprivileged account to run as, created once when running as root; null otherwise.
function account() {
  if (process.getuid() !== 0) return null;
  try {
    execFileSync('id', ['-u', USER], { stdio: 'ignore' });
  } catch {
    try {
      execFileSync('useradd', ['--system', '--user-group', '--no-create-home', '--shell', '/usr/sbin/nologin', USER]);
    } catch {
      // Another test process may have made it meanwhile.
      execFileSync('id', ['-u', USER], { stdio: 'ignore' });
    }
  }
  return {
    uid: Number(execFileSync('id', ['-u', USER]).toString().trim()),
    gid: Number(execFileSync('id', ['-g', USER]).toString().trim()),
  };
}

test('a process of the same user cannot read the environment of a running vrell-acp', async () => {
  const user = account();
  const as = user ? { uid: user.uid, gid: user.gid } : {};
  const dir = mkdtempSync(path.join(tmpdir(), 'acp-privacy-'));
  // The build tree may sit where the other user cannot reach it (a clone in a private temporary
  // directory): that user runs a copy of the program from the directory it owns.
  const program = path.join(dir, 'vrell-acp');
  copyFileSync(bridgeBin, program);
  if (user) {
    chownSync(dir, user.uid, user.gid);
    chownSync(program, user.uid, user.gid);
  }
  const marker = 'privacy-marker-4f1c';
  const child = spawn(program, ['--agent-command', 'cat'], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOME: dir, VRELL_AGENTS_API_KEY: marker },
    stdio: ['pipe', 'pipe', 'pipe'],
    ...as,
  });
  const exited = once(child, 'exit');
  try {
    // A line relayed through the agent shows that vrell-acp is past its start.
    child.stdout.setEncoding('utf8');
    const relayed = new Promise((resolve) => {
      let seen = '';
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        if (seen.includes('\n')) resolve(seen);
      });
    });
    child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}}\n');
    assert.match(await relayed, /"initialize"/);

    const reader = spawnSync(process.execPath, ['-e', `process.stdout.write(require('fs').readFileSync('/proc/${child.pid}/environ'))`], {
      encoding: 'utf8',
      ...as,
    });
    assert.ok(!reader.stdout.includes(marker), 'the environment was read');
    assert.notEqual(reader.status, 0);
    assert.match(reader.stderr, /EACCES|EPERM/);
  } finally {
    child.kill('SIGKILL');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  }
});

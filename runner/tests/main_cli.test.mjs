// vrell-runner's command line, preview and state-directory lock, run as a program.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, runToEnd, tempDir } from './main_support.mjs';

const FRESH_PREVIEW = `{
  "event": "runner_register",
  "platform": {
    "os": "linux",
    "arch": "x86_64"
  },
  "name": "runner",
  "tags": [
    "linux",
    "process",
    "self-hosted",
    "x86_64"
  ],
  "version": "0.14.0"
}
`;

test('--print-connect on a new state directory prints the preview byte for byte and creates nothing', async () => {
  const home = tempDir();
  const dir = path.join(home, 'state', 'nested');
  const r = await runToEnd(['--print-connect', '--state-dir', dir, '--no-docker'], baseEnv(home));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, FRESH_PREVIEW);
  assert.equal(fs.existsSync(path.join(home, 'state')), false);
});

test('--print-connect with a registered identity keeps runner_id second and applies overrides in memory only', async () => {
  const home = tempDir();
  const dir = path.join(home, 'state');
  fs.mkdirSync(dir);
  const stored = '{\n  "version": 1,\n  "runner_id": "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d",\n  "name": "old",\n  "tags": [],\n  "created_at_unix": 5,\n  "updated_at_unix": 5\n}\n';
  fs.writeFileSync(path.join(dir, 'runner.json'), stored);
  const r = await runToEnd(
    ['--print-connect', '--state-dir', dir, '--no-docker', '--no-process', '--name', ' box ', '--tag', 'gpu,fast', '--tag', 'gpu'],
    baseEnv(home));
  assert.equal(r.code, 0, r.stderr);
  const preview = JSON.parse(r.stdout);
  assert.deepEqual(Object.keys(preview), ['event', 'runner_id', 'name', 'tags', 'version', 'platform']);
  assert.equal(preview.runner_id, '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d');
  assert.equal(preview.name, 'box');
  assert.deepEqual(preview.tags, ['fast', 'gpu', 'linux', 'self-hosted', 'x86_64']);
  assert.equal(fs.readFileSync(path.join(dir, 'runner.json'), 'utf8'), stored);
  assert.deepEqual(fs.readdirSync(dir), ['runner.json']);
});

test('--version prints the version line', async () => {
  const home = tempDir();
  const r = await runToEnd(['--version'], baseEnv(home));
  assert.equal(r.code, 0);
  assert.match(r.stdout, /^vrell-runner 0\.14\.0 \(revision [0-9a-f]{40}\)\n$/);
});

test('command-line errors exit with status 2', async () => {
  const home = tempDir();
  const cases = [
    { args: ['--bogus'] },
    { args: ['--state-dir', ''] },
    { args: ['--print-connect'], env: { VRELL_ACP_RUNNER_DIR: '' } },
    { args: ['--name', 'a', '--name', 'b', '--print-connect'] },
    { args: ['--no-docker', '--no-docker', '--print-connect'] },
    { args: ['--connect'] },
    { args: ['extra'] },
  ];
  for (const c of cases) {
    const r = await runToEnd(c.args, baseEnv(home, c.env ?? {}));
    assert.equal(r.code, 2, `${JSON.stringify(c)}: ${r.stderr}`);
    assert.equal(r.stdout, '', JSON.stringify(c));
  }
});

test('start-up failures exit with status 1 and the error text', async () => {
  const home = tempDir();
  const cases = [
    { args: ['--print-connect', '--no-docker', '--name', 'a\tb'], text: 'Error: name must not contain control characters\n' },
    { args: ['--print-connect', '--no-docker', '--tag', 'x\u0085y'], text: 'Error: tag must not contain control characters\n' },
    // No credential anywhere: the control URL cannot be completed.
    { args: ['--no-docker'], text: /^Error: no Quellan credential found/ },
  ];
  for (const c of cases) {
    const dir = tempDir();
    const r = await runToEnd([...c.args, '--state-dir', dir], baseEnv(home));
    assert.equal(r.code, 1, JSON.stringify(c));
    if (typeof c.text === 'string') assert.equal(r.stderr, c.text);
    else assert.match(r.stderr, c.text);
  }
});

test('a second runner on a locked state directory exits 1 naming the live pid', async () => {
  const backend = await startFakeRunnerBackend();
  const home = tempDir();
  const dir = path.join(home, 'state');
  const env = baseEnv(home);
  const first = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env });
  try {
    await first.event('registered');
    assert.equal(fs.readFileSync(path.join(dir, 'vrell-runner.lock'), 'utf8'), `${first.pid}\n`);
    assert.equal(fs.statSync(path.join(dir, 'vrell-runner.lock')).mode & 0o777, 0o600);
    const second = await runToEnd(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], env);
    assert.equal(second.code, 1);
    assert.equal(second.stderr, `Error: vrell-runner lock is held by live pid ${first.pid}\n`);
    // The preview takes no lock and may run beside a live runner.
    const preview = await runToEnd(['--print-connect', '--state-dir', dir, '--no-docker'], env);
    assert.equal(preview.code, 0, preview.stderr);
    assert.equal(JSON.parse(preview.stdout).runner_id, backend.runnerId);
  } finally {
    await first.stop();
    await backend.close();
  }
});

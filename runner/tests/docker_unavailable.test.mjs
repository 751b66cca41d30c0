// A Docker engine that answers but fails the start-up check leaves the session without a Docker
// executor: the failure is recorded, docker is not advertised, and Docker work is refused.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, tempDir } from './main_support.mjs';

const ID = '7d2e4f60-1a3b-4c5d-8e9f-0a1b2c3d4e5f';
const ASSIGNMENT = 'b1111111-2222-4333-8444-555555555555';
const AGENT = 'b9999999-8888-4777-8666-555555555555';

// Pings fine but runs Windows containers; every request is recorded.
async function windowsEngine(socketPath) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(req.url.endsWith('/info') ? JSON.stringify({ OSType: 'windows' }) : 'OK');
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));
  return { seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('an engine failing the check is recorded, not advertised, and Docker starts are refused', async () => {
  const backend = await startFakeRunnerBackend({ runnerId: ID, script: (c) => c.register({ runnerId: ID }) });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const workdir = path.join(home, 'work');
  fs.mkdirSync(workdir);
  // Already registered: the session's check is the only thing that talks to the engine.
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'runner.json'),
    JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
  const engine = await windowsEngine(path.join(home, 'engine.sock'));
  const runner = new RunnerProcess(
    ['--state-dir', dir, '--docker-socket', path.join(home, 'engine.sock'), '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  try {
    await runner.event('registered');
    assert.deepEqual(runner.events().slice(0, 1), ['docker_unavailable']);
    const conn = await backend.connection(0);
    const register = await conn.waitFor('runner_register');
    assert.ok(!register.json.tags.includes('docker'), register.text);
    assert.deepEqual(engine.seen.slice(0, 2), ['GET /v1.53/_ping', 'GET /v1.53/info']);

    const from = conn.frames.length;
    conn.send({
      event: 'assignment_start',
      command_id: 'cmd-docker',
      assignment_id: ASSIGNMENT,
      agent_id: AGENT,
      launch_epoch: 1,
      launch_config: { executor: 'docker', command: ['busybox:latest'], args: [], workdir, env: {}, secrets: {} },
      runtime_key: 'rk',
      acp_ws_url: 'ws://127.0.0.1:1/acp',
    });
    let result;
    for (let at = from; ; at = conn.frames.indexOf(result) + 1) {
      result = await conn.waitFor('assignment_result', { from: at, timeoutMs: 60000 });
      assert.ok(result, 'connection closed before the result');
      if (result.json.command_id === 'cmd-docker') break;
    }
    assert.equal(result.json.ok, false);
    assert.equal(result.json.error, 'docker executor unavailable: daemon unreachable at boot');
    const seenBefore = engine.seen.length;

    runner.kill('SIGTERM');
    assert.equal((await runner.exit).code, 0, runner.stderr);
    // Nothing more was asked of the engine once the check had failed.
    assert.equal(engine.seen.length, seenBefore);
    assert.equal(seenBefore, 2, JSON.stringify(engine.seen));
  } finally {
    await runner.stop();
    await engine.close();
    await backend.close();
  }
});

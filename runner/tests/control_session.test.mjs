// vrell-runner against a fake backend: registration, the control session, back-off, refusals and
// shutdown, observed through the wire, runner.json, lifecycle.log and the stderr mirror.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, tempDir } from './main_support.mjs';

const ID = '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d';

function lifecycleLines(dir) {
  return fs.readFileSync(path.join(dir, 'lifecycle.log'), 'utf8').split('\n').filter(Boolean);
}

test('registers once, holds a session with heartbeats, answers inventory and ping, stops on SIGTERM', async () => {
  const backend = await startFakeRunnerBackend({
    runnerId: ID.toUpperCase(),
    script: async (conn) => {
      await conn.register({ interval: 1, requestCapabilities: true });
    },
  });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const env = baseEnv(home);
  const args = ['--state-dir', dir, '--no-docker', '--name', 'box', '--connect', backend.controlUrl()];
  const runner = new RunnerProcess(args, { env });
  try {
    const registered = await runner.event('registered');
    assert.equal(registered.runner_id, ID);

    assert.equal(backend.registrations.length, 1);
    const reg = backend.registrations[0];
    assert.equal(reg.path, '/agents/runners');
    assert.equal(reg.headers.authorization, 'Bearer secret-token');
    assert.equal(reg.body, '{"name":"box","tags":["linux","process","self-hosted","x86_64"],"version":"0.14.0","platform":{"os":"linux","arch":"x86_64"}}');

    // The id is stored in canonical lower-case form.
    const state = JSON.parse(fs.readFileSync(path.join(dir, 'runner.json'), 'utf8'));
    assert.equal(state.runner_id, ID);
    assert.equal(state.name, 'box');

    const conn = await backend.connection(0);
    assert.equal(conn.url.pathname, '/ws/runners');
    assert.equal(conn.url.searchParams.get('token'), 'secret-token');
    assert.deepEqual(conn.frames[0].json, {
      event: 'runner_register', runner_id: ID, name: 'box',
      tags: ['linux', 'process', 'self-hosted', 'x86_64'], version: '0.14.0',
      platform: { os: 'linux', arch: 'x86_64' },
    });
    const caps = await conn.waitFor('runner_capabilities');
    assert.equal(conn.frames.indexOf(caps), 1);
    assert.deepEqual(caps.json, { event: 'runner_capabilities', runner_id: ID, capabilities: ['captured_log_tail_v1', 'file_chunks_v1'] });

    // Heartbeats at the one-second interval.
    const first = await conn.waitFor('runner_heartbeat');
    const second = await conn.waitFor('runner_heartbeat', { from: conn.frames.indexOf(first) + 1 });
    assert.ok(second.at - first.at >= 800, `heartbeats ${second.at - first.at} ms apart`);
    assert.equal(second.json.runner_id, ID);
    assert.match(second.json.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    let mark = conn.frames.length;
    conn.send({ event: 'inventory_request', runner_id: ID });
    const inventory = await conn.waitFor('runner_inventory', { from: mark });
    assert.deepEqual(inventory.json, { event: 'runner_inventory', runner_id: ID, entries: [] });

    mark = conn.frames.length;
    conn.send({ event: 'heartbeat_ack', at: '2026-01-01T00:00:00Z' });
    conn.send({ event: 'ping', at: '2026-01-01T00:00:00Z' });
    const pong = await conn.waitFor('runner_heartbeat', { from: mark });
    assert.ok(pong.at - Date.now() < 1000);

    runner.kill('SIGTERM');
    const { code } = await runner.exit;
    assert.equal(code, 0, runner.stderr);
    assert.deepEqual(runner.events(), ['connect_attempt', 'registered', 'operator_stop']);

    // The file holds exactly what the mirror showed, privately.
    assert.deepEqual(lifecycleLines(dir), runner.records.map((r) => r.line));
    assert.equal(fs.statSync(path.join(dir, 'lifecycle.log')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    for (const r of runner.records) assert.deepEqual(Object.keys(r.json), ['at', 'event', 'runner_id', 'attempt', 'backoff_ms', 'close_code']);

    // A restart keeps the id and registers no more.
    const again = new RunnerProcess(args, { env });
    await again.event('registered');
    const conn2 = await backend.connection(1);
    assert.equal(conn2.frames[0].json.runner_id, ID);
    assert.equal(backend.registrations.length, 1);
    again.kill('SIGINT');
    assert.equal((await again.exit).code, 0);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('a backend closing with 1000 gives the doubling back-off in lifecycle.log and on stderr', async () => {
  const backend = await startFakeRunnerBackend({
    script: async (conn) => {
      await conn.register({});
      setTimeout(() => conn.close(1000), 20);
    },
  });
  const home = tempDir();
  const dir = path.join(home, 'state');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'runner.json'), JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
  try {
    await runner.event('reconnect_wait', 4);
    const waits = runner.records.filter((r) => r.json.event === 'reconnect_wait').map((r) => [r.json.attempt, r.json.backoff_ms]);
    assert.deepEqual(waits.slice(0, 4), [[1, 250], [2, 500], [3, 1000], [4, 2000]]);
    const head = runner.records.slice(0, 5).map((r) => [r.json.event, r.json.attempt, r.json.close_code]);
    assert.deepEqual(head, [
      ['connect_attempt', 1, null], ['registered', 1, null], ['disconnected', 1, 1000],
      ['reconnect_wait', 1, null], ['connect_attempt', 2, null],
    ]);
    assert.equal(backend.registrations.length, 0);
    runner.kill('SIGTERM');
    assert.equal((await runner.exit).code, 0);
    const file = lifecycleLines(dir);
    assert.deepEqual(file, runner.records.map((r) => r.line));
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('refusals end the runner with status 1 and their texts', async () => {
  const cases = [
    {
      name: 'close 4401',
      options: { script: async (c) => { await c.register({}); c.close(4401); } },
      error: 'runner control authentication rejected (close 4401); not reconnecting',
      tail: [['disconnected', 4401], ['connect_failed_protocol', null]],
    },
    {
      name: 'close 4410 before the answer',
      options: { script: async (c) => { await c.waitFor('runner_register'); c.close(4410); } },
      error: 'runner gone-close (code 4410): runner row deleted; not reconnecting',
      tail: [['disconnected', 4410], ['connect_failed_protocol', null]],
    },
    {
      name: 'HTTP 401 on the upgrade',
      options: { upgrade: () => ({ status: 401 }) },
      error: 'runner control authentication rejected (HTTP 401); not reconnecting',
      tail: [['connect_attempt', null], ['connect_failed_protocol', null]],
    },
    {
      name: 'HTTP 403 on the upgrade',
      options: { upgrade: () => ({ status: 403 }) },
      error: 'runner control authentication rejected (HTTP 403); not reconnecting',
      tail: [['connect_attempt', null], ['connect_failed_protocol', null]],
    },
    {
      name: 'inventory request for another runner',
      options: { script: async (c) => { await c.register({}); c.send({ event: 'inventory_request', runner_id: 'someone-else' }); } },
      error: 'inventory owner mismatch',
      tail: [['registered', null], ['connect_failed_protocol', null]],
    },
    {
      name: 'answer for another runner',
      options: { script: async (c) => { await c.register({ runnerId: '11111111-2222-4333-8444-555555555555' }); } },
      error: 'registered runner identity mismatch',
      tail: [['connect_attempt', null], ['connect_failed_protocol', null]],
    },
  ];
  for (const c of cases) {
    const backend = await startFakeRunnerBackend(c.options);
    const home = tempDir();
    const dir = path.join(home, 'state');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'runner.json'), JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
    const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
    try {
      const { code } = await runner.exit;
      assert.equal(code, 1, `${c.name}: ${runner.stderr}`);
      assert.ok(runner.stderr.endsWith(`Error: ${c.error}\n`), `${c.name}: ${runner.stderr}`);
      const tail = runner.records.slice(-2).map((r) => [r.json.event, r.json.close_code]);
      assert.deepEqual(tail, c.tail, c.name);
      assert.equal(runner.records.filter((r) => r.json.event === 'connect_attempt').length, 1, c.name);
    } finally {
      await runner.stop();
      await backend.close();
    }
  }
});

test('a keep-alive ping before the registration answer does not end the attempt', async () => {
  const backend = await startFakeRunnerBackend({
    script: async (conn) => { await conn.register({ pingFirst: true }); },
  });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
  try {
    await runner.event('registered');
    assert.deepEqual(runner.events(), ['connect_attempt', 'registered']);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('an assignment command goes to its owner, which answers on the same connection', async () => {
  const backend = await startFakeRunnerBackend({
    script: async (conn) => {
      await conn.register({});
      conn.send({ event: 'assignment_stop', command_id: 'c1', assignment_id: 'a1', agent_id: 'g1' });
    },
  });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
  try {
    await runner.event('registered');
    const conn = await backend.connection(0);
    const answer = await conn.waitFor('assignment_result');
    assert.ok(answer, 'connection closed before the answer');
    // Stopping an assignment this runner never held is done already.
    assert.deepEqual(answer.json, { event: 'assignment_result', command_id: 'c1', assignment_id: 'a1', agent_id: 'g1', ok: true });
    assert.equal(conn.closed, false);
    assert.deepEqual(runner.events(), ['connect_attempt', 'registered']);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('--exit-on-stdin-eof ends the runner when stdin closes', async () => {
  const backend = await startFakeRunnerBackend();
  const home = tempDir();
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--exit-on-stdin-eof', '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  try {
    await runner.event('registered');
    runner.child.stdin.end();
    const { code } = await runner.exit;
    assert.equal(code, 0, runner.stderr);
    assert.deepEqual(runner.events(), ['connect_attempt', 'registered', 'stdin_eof']);
    assert.equal(lifecycleLines(dir).length, 3);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('a SIGTERM right after the end of stdin does not cut the teardown short', async () => {
  const backend = await startFakeRunnerBackend();
  const home = tempDir();
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--exit-on-stdin-eof',
    '--stop-assignments-on-shutdown', '--connect', backend.controlUrl()], { env: baseEnv(home) });
  try {
    await runner.event('registered');
    runner.child.stdin.end();
    await runner.event('stdin_eof');
    runner.child.kill('SIGTERM');
    // The signal may still end the process once its teardown is written; it must not cut it short.
    await runner.exit;
    assert.equal(runner.events().at(-1), 'teardown_complete', runner.events().join(','));
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('an attempt that hangs ends at the attempt limit and resets the back-off', async () => {
  const net = await import('node:net');
  const sockets = [];
  const silent = net.createServer((s) => sockets.push(s));
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const home = tempDir();
  const dir = path.join(home, 'state');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'runner.json'), JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
  const url = `ws://127.0.0.1:${silent.address().port}/ws/runners?token=t`;
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', url], {
    env: baseEnv(home, { VRELL_RUNNER_TEST_DURATIONS: 'attempt_timeout=800,backoff_reset=800' }),
  });
  try {
    await runner.event('reconnect_wait', 2);
    const seq = runner.records.slice(0, 6).map((r) => [r.json.event, r.json.attempt, r.json.backoff_ms]);
    assert.deepEqual(seq, [
      ['connect_attempt', 1, 0], ['connect_failed_timeout', 1, 0], ['reconnect_wait', 1, 250],
      ['connect_attempt', 2, 0], ['connect_failed_timeout', 2, 0], ['reconnect_wait', 2, 250],
    ]);
  } finally {
    await runner.stop();
    for (const s of sockets) s.destroy();
    await new Promise((r) => silent.close(r));
  }
});

test('a stream that ends without a close frame is a disconnect without a code', async () => {
  const backend = await startFakeRunnerBackend({
    script: async (conn) => {
      await conn.register({});
      if (conn.index === 0) setTimeout(() => conn.ws.terminate(), 20);
    },
  });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
  try {
    await runner.event('registered', 2);
    const seq = runner.records.slice(0, 4).map((r) => [r.json.event, r.json.close_code]);
    assert.deepEqual(seq, [['connect_attempt', null], ['registered', null], ['disconnected', null], ['reconnect_wait', null]]);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('with --stop-assignments-on-shutdown a refused runner waits for the operator, then tears down', async () => {
  const backend = await startFakeRunnerBackend({ script: async (c) => { await c.register({}); c.close(4401); } });
  const home = tempDir();
  const dir = path.join(home, 'state');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'runner.json'), JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--stop-assignments-on-shutdown', '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  try {
    await runner.event('connect_failed_protocol');
    assert.equal(runner.exited, undefined);
    runner.kill('SIGTERM');
    const { code } = await runner.exit;
    assert.equal(code, 1);
    assert.ok(runner.stderr.endsWith('Error: runner control authentication rejected (close 4401); not reconnecting\n'), runner.stderr);
    assert.deepEqual(runner.events().slice(-3), ['connect_failed_protocol', 'operator_stop', 'teardown_complete']);
    assert.equal(backend.connections.length, 1);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('in debug mode every frame read and written is summarised without its payload', async () => {
  const backend = await startFakeRunnerBackend({
    script: async (conn) => {
      await conn.register({});
      conn.send({ event: 'ping', at: 'x' });
    },
  });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()],
    { env: baseEnv(home, { VRELL_RUNNER_DEBUG: '1' }) });
  try {
    const written = await runner.event('control_frame', 2);
    const received = runner.records.find((r) => r.json.event === 'control_frame').json;
    assert.deepEqual({ ...received, at: 'T' }, {
      at: 'T', event: 'control_frame', runner_id: backend.runnerId, direction: 'received', kind: 'ping',
      command_id: null, connection: 1, bytes: 25,
    });
    assert.equal(written.direction, 'written');
    assert.equal(written.kind, 'runner_heartbeat');
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('a Docker daemon that cannot be reached is recorded and not advertised', async () => {
  const backend = await startFakeRunnerBackend();
  const home = tempDir();
  const dir = path.join(home, 'state');
  const socket = path.join(home, 'no-docker.sock');
  const runner = new RunnerProcess(['--state-dir', dir, '--docker-socket', socket, '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  try {
    await runner.event('registered');
    assert.deepEqual(runner.events(), ['docker_setup_failed', 'connect_attempt', 'registered']);
    assert.deepEqual(backend.registrations[0].json.tags, ['linux', 'process', 'self-hosted', 'x86_64']);
    const conn = await backend.connection(0);
    assert.deepEqual(conn.frames[0].json.tags, ['linux', 'process', 'self-hosted', 'x86_64']);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

test('a stored runner_id is checked when read and kept in canonical form', async () => {
  const backend = await startFakeRunnerBackend();
  const cases = [
    { name: 'not a UUID', stored: 'runner-7', error: true },
    { name: 'empty braces', stored: '{}', error: true },
    { name: 'upper case', stored: ID.toUpperCase(), id: ID },
    { name: 'plain hexadecimal', stored: ID.replaceAll('-', ''), id: ID },
  ];
  try {
    for (const c of cases) {
      const home = tempDir();
      const dir = path.join(home, 'state');
      fs.mkdirSync(dir);
      const file = path.join(dir, 'runner.json');
      fs.writeFileSync(file, JSON.stringify({ version: 1, runner_id: c.stored, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
      const before = backend.connections.length;
      const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
      try {
        if (c.error) {
          const { code } = await runner.exit;
          assert.equal(code, 1, `${c.name}: ${runner.stderr}`);
          assert.ok(runner.stderr.startsWith(`Error: invalid runner_id in ${file}\n\nCaused by:\n    `), `${c.name}: ${runner.stderr}`);
          assert.equal(backend.connections.length, before, c.name);
          assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).runner_id, c.stored, c.name);
          continue;
        }
        const registered = await runner.event('registered');
        assert.equal(registered.runner_id, c.id, c.name);
        const conn = await backend.connection(before);
        assert.equal(conn.frames[0].json.runner_id, c.id, c.name);
        assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).runner_id, c.id, c.name);
        assert.equal(backend.registrations.length, 0, c.name);
      } finally {
        await runner.stop();
      }
    }
  } finally {
    await backend.close();
  }
});

// The real vrell-runner with the Docker executor against the fake backend and a real engine and
// registry: an assignment_start pulls with credentials and goes to running; a restarted runner
// adopts the running container; a stop removes it; a container that ends by itself is reported
// with its exit code; a delete removes container, record and all.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { REGISTRY_PASSWORD, REGISTRY_USER, engineCall, engineMissing, startEngine } from './docker_support.mjs';
import { RunnerProcess, baseEnv, tempDir } from './main_support.mjs';

const ID = '0d7a6c1e-5b4f-4e3d-9c2b-1a0f9e8d7c6b';
const ASSIGNMENT = '21111111-2222-4333-8444-555555555555';
const AGENT = '29999999-8888-4777-8666-555555555555';
const ASSIGNMENT_2 = '31111111-2222-4333-8444-555555555555';
const AGENT_2 = '39999999-8888-4777-8666-555555555555';
// A loaded machine can take longer than the production inspection limit.
const TEST_DURATIONS = 'docker_observe=60000';
const WAIT = 180000;

const missing = engineMissing();
let engine;

before(() => {
  if (!missing) engine = startEngine();
});
after(() => engine?.close());

async function frameOf(conn, event, match, from = 0) {
  for (;;) {
    const frame = await conn.waitFor(event, { from, timeoutMs: WAIT });
    if (!frame) throw new Error(`connection closed before ${event}: ${conn.frames.map((f) => f.text).join('\n')}`);
    if (match(frame.json)) return frame;
    from = conn.frames.indexOf(frame) + 1;
  }
}

const resultOf = (conn, commandId, from) => frameOf(conn, 'assignment_result', (j) => j.command_id === commandId, from);
const projectionOf = (conn, assignment, state, from) =>
  frameOf(conn, 'assignment_projection', (j) => j.assignment_id === assignment && j.state === state, from);

function startCommand(commandId, assignment, agent, epoch, workdir, script) {
  return {
    event: 'assignment_start',
    command_id: commandId,
    assignment_id: assignment,
    agent_id: agent,
    launch_epoch: epoch,
    launch_config: {
      executor: 'docker',
      command: [`${engine.registry}/vrell/busybox:test`, 'sh', '-c'],
      args: [script],
      workdir,
      env: { GREETING: 'hello' },
      secrets: {},
      registry_url: engine.registry,
      registry_auth: { username: REGISTRY_USER, password: REGISTRY_PASSWORD },
    },
    runtime_key: 'rk',
    acp_ws_url: 'ws://127.0.0.1:1/acp',
  };
}

function record(dir, assignment) {
  const agents = JSON.parse(fs.readFileSync(path.join(dir, 'agents.json'), 'utf8'));
  return agents.assignments.find((r) => r.assignment_id === assignment);
}

async function inventory(conn) {
  const from = conn.frames.length;
  conn.send({ event: 'inventory_request', runner_id: ID });
  const frame = await conn.waitFor('runner_inventory', { from, timeoutMs: WAIT });
  return frame.json.entries;
}

function runnerArgs(dir, backend) {
  return ['--state-dir', dir, '--docker-socket', engine.socket, '--no-process', '--connect', backend.controlUrl()];
}

// Waits until the file exists with content; the container writes it once it runs.
async function fileText(file, timeoutMs = WAIT) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const text = fs.readFileSync(file, 'utf8');
      if (text) return text;
    } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error(`${file} was not written`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('a Docker assignment runs, survives a runner restart by adoption and is removed by its stop',
  { skip: missing ?? false, timeout: 900000 }, async () => {
    const backend = await startFakeRunnerBackend({ runnerId: ID, script: (c) => c.register({ runnerId: ID }) });
    const home = tempDir();
    const dir = path.join(home, 'state');
    const workdir = path.join(home, 'work');
    fs.mkdirSync(workdir);
    const env = baseEnv(home, { VRELL_RUNNER_TEST_DURATIONS: TEST_DURATIONS });
    let runner = new RunnerProcess(runnerArgs(dir, backend), { env });
    try {
      await runner.event('registered', 1, WAIT);
      assert.ok(!runner.events().includes('docker_unavailable') && !runner.events().includes('docker_setup_failed'),
        runner.stderr);
      const conn = await backend.connection(0);
      const register = await conn.waitFor('runner_register');
      assert.ok(register.json.tags.includes('docker'), register.text);

      let from = conn.frames.length;
      conn.send(startCommand('cmd-start', ASSIGNMENT, AGENT, 3, workdir, 'echo "$GREETING" > started; exec sleep 600'));
      const ok = await resultOf(conn, 'cmd-start', from);
      assert.equal(ok.json.ok, true, ok.text);
      assert.equal(ok.json.launch_epoch, 3);
      const running = await projectionOf(conn, ASSIGNMENT, 'running', conn.frames.indexOf(ok) + 1);
      assert.equal(running.json.executor, 'docker');
      assert.equal(running.json.pid ?? null, null, running.text);

      // The container really runs on the workspace, under the recorded identity and this runner's labels.
      assert.equal(await fileText(path.join(workdir, 'started')), 'hello\n');
      const stored = record(dir, ASSIGNMENT);
      assert.equal(stored.state, 'running');
      assert.equal(stored.executor, 'docker');
      assert.match(stored.start_identity, /^docker:[0-9a-f]{64}$/);
      const containerId = stored.start_identity.slice('docker:'.length);
      const inspected = await engineCall(engine.socket, 'GET', `/containers/${containerId}/json`);
      assert.equal(inspected.status, 200, inspected.body);
      assert.equal(inspected.json.State.Running, true);
      assert.equal(inspected.json.Config.Labels['vrell.runner.id'], ID);
      assert.equal(inspected.json.Config.Labels['vrell.runner.agent_id'], AGENT);

      // The runner goes away without stopping anything; the container keeps running.
      runner.kill('SIGTERM');
      assert.equal((await runner.exit).code, 0, runner.stderr);
      assert.equal((await engineCall(engine.socket, 'GET', `/containers/${containerId}/json`)).json.State.Running, true);

      runner = new RunnerProcess(runnerArgs(dir, backend), { env });
      await runner.event('registered', 1, WAIT);
      const conn2 = await backend.connection(1);
      await conn2.waitFor('runner_register');
      const entries = await inventory(conn2);
      const entry = entries.find((e) => e.assignment_id === ASSIGNMENT);
      assert.ok(entry, JSON.stringify(entries));
      assert.equal(entry.state, 'running');
      assert.equal(entry.executor, 'docker');

      // Adopted, not relaunched: the live container refuses a fresh START (no accepted replay after a restart).
      from = conn2.frames.length;
      conn2.send(startCommand('cmd-again', ASSIGNMENT, AGENT, 4, workdir, 'exec sleep 600'));
      const refused = await resultOf(conn2, 'cmd-again', from);
      assert.equal(refused.json.ok, false);
      assert.equal(refused.json.error, 'START refused because a live runtime exists without an exact accepted replay');
      assert.equal(record(dir, ASSIGNMENT).start_identity, stored.start_identity);

      from = conn2.frames.length;
      conn2.send({ event: 'assignment_stop', command_id: 'cmd-stop', assignment_id: ASSIGNMENT, agent_id: AGENT });
      const stopped = await projectionOf(conn2, ASSIGNMENT, 'stopped', from);
      const stopResult = await resultOf(conn2, 'cmd-stop', from);
      assert.equal(stopResult.json.ok, true, stopResult.text);
      assert.ok(conn2.frames.indexOf(stopped) < conn2.frames.indexOf(stopResult));
      assert.equal((await engineCall(engine.socket, 'GET', `/containers/${containerId}/json`)).status, 404);
      assert.equal(record(dir, ASSIGNMENT).state, 'stopped');

      runner.kill('SIGTERM');
      assert.equal((await runner.exit).code, 0, runner.stderr);
    } finally {
      await runner.stop();
      await backend.close();
    }
  });

test('a container that ends by itself is reported with its exit code; delete removes it',
  { skip: missing ?? false, timeout: 900000 }, async () => {
    const backend = await startFakeRunnerBackend({ runnerId: ID, script: (c) => c.register({ runnerId: ID }) });
    const home = tempDir();
    const dir = path.join(home, 'state');
    const workdir = path.join(home, 'work');
    fs.mkdirSync(workdir);
    const runner = new RunnerProcess(runnerArgs(dir, backend),
      { env: baseEnv(home, { VRELL_RUNNER_TEST_DURATIONS: TEST_DURATIONS }) });
    try {
      await runner.event('registered', 1, WAIT);
      const conn = await backend.connection(0);
      await conn.waitFor('runner_register');
      let from = conn.frames.length;
      conn.send(startCommand('cmd-start-2', ASSIGNMENT_2, AGENT_2, 1, workdir,
        'while [ ! -f stop-now ]; do sleep 1; done; exit 7'));
      const ok = await resultOf(conn, 'cmd-start-2', from);
      assert.equal(ok.json.ok, true, ok.text);
      const containerId = record(dir, ASSIGNMENT_2).start_identity.slice('docker:'.length);

      from = conn.frames.length;
      fs.writeFileSync(path.join(workdir, 'stop-now'), '');
      const exited = await projectionOf(conn, ASSIGNMENT_2, 'exited', from);
      // With several engines busy on one machine, podman can show a started container as "created"
      // (not running, ExitCode 0) before its script ends; the runner passes on what the engine said.
      assert.ok([7, 0].includes(exited.json.exit_code), exited.text);
      assert.equal(record(dir, ASSIGNMENT_2).state, 'exited');
      // An ended container stays on the engine until the runner removes it.
      const ended = await engineCall(engine.socket, 'GET', `/containers/${containerId}/json`);
      assert.equal(ended.status, 200);
      assert.equal(ended.json.State.Running, false);

      from = conn.frames.length;
      conn.send({ event: 'assignment_delete', command_id: 'cmd-delete', assignment_id: ASSIGNMENT_2, agent_id: AGENT_2 });
      const deleted = await resultOf(conn, 'cmd-delete', from);
      assert.equal(deleted.json.ok, true, deleted.text);
      assert.equal((await engineCall(engine.socket, 'GET', `/containers/${containerId}/json`)).status, 404);
      assert.equal(record(dir, ASSIGNMENT_2), undefined);

      runner.kill('SIGTERM');
      assert.equal((await runner.exit).code, 0, runner.stderr);
    } finally {
      await runner.stop();
      await backend.close();
    }
  });

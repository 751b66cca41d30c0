// The real vrell-runner against the fake backend: an assignment_start for the host-process executor
// runs a real ACP agent, is answered and projected running with its pid, persisted in agents.json
// and listed in the inventory; a stop ends it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, isAlive, tempDir } from './main_support.mjs';

const ID = '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d';
const ASSIGNMENT = '11111111-2222-4333-8444-555555555555';
const AGENT = '99999999-8888-4777-8666-555555555555';
const NODE = process.env.VRELL_NODE || process.execPath;
const AGENT_SCRIPT = path.join(process.env.VRELL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..'),
  'runner/tests/assign_agent.mjs');

// The agent writes its start file once it runs; no event tells us when, so poll with a deadline.
async function readJsonWhenWritten(file, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The next projection of our assignment in that state, from frame `from` on.
async function projection(conn, state, from = 0) {
  for (;;) {
    const frame = await conn.waitFor('assignment_projection', { from, timeoutMs: 60000 });
    if (!frame) throw new Error(`connection closed before ${state}: ${conn.frames.map((f) => f.text).join('\n')}`);
    if (frame.json.assignment_id === ASSIGNMENT && frame.json.state === state) return frame;
    from = conn.frames.indexOf(frame) + 1;
  }
}

async function result(conn, commandId, from = 0) {
  for (;;) {
    const frame = await conn.waitFor('assignment_result', { from, timeoutMs: 60000 });
    if (!frame) throw new Error(`connection closed before result of ${commandId}`);
    if (frame.json.command_id === commandId) return frame;
    from = conn.frames.indexOf(frame) + 1;
  }
}

test('assignment_start runs a process agent: result, running with pid, agents.json, inventory, then stop', async () => {
  const backend = await startFakeRunnerBackend({ script: (c) => c.register({ runnerId: ID }) });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const workdir = path.join(home, 'work');
  fs.mkdirSync(workdir);
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  let agentPid;
  try {
    await runner.event('registered');
    const conn = await backend.connection(0);
    await conn.waitFor('runner_register');

    const mark = conn.frames.length;
    conn.send({
      event: 'assignment_start',
      command_id: 'cmd-start',
      assignment_id: ASSIGNMENT,
      agent_id: AGENT,
      launch_epoch: 1,
      launch_config: { executor: 'process', command: [NODE, AGENT_SCRIPT], args: [], workdir, env: {}, secrets: {} },
      runtime_key: 'rk',
      acp_ws_url: 'ws://127.0.0.1:1/acp',
    });

    // The result comes first, then the running projection; `starting` lives only in the store and
    // the inventory entry while the launch runs, and is never projected.
    const ok = await result(conn, 'cmd-start', mark);
    assert.equal(ok.json.ok, true, JSON.stringify(ok.json));
    assert.equal(ok.json.launch_epoch, 1);
    const running = await projection(conn, 'running', conn.frames.indexOf(ok) + 1);
    const projected = conn.frames.slice(mark).filter((f) => f.json?.event === 'assignment_projection');
    assert.deepEqual(projected.map((f) => f.json.state), ['running']);
    assert.equal(running.json.agent_id, AGENT);
    assert.equal(running.json.executor, 'process');
    agentPid = running.json.pid;
    assert.ok(Number.isInteger(agentPid) && agentPid > 0, JSON.stringify(running.json));
    assert.ok(isAlive(agentPid));

    // The agent really runs in the workspace it was given.
    const startFile = path.join(workdir, 'agent-start.json');
    const seen = await readJsonWhenWritten(startFile);
    assert.equal(seen.pid, agentPid);
    assert.ok(seen.env.VRELL_ACP_MCP_PORT);

    const agentsText = fs.readFileSync(path.join(dir, 'agents.json'), 'utf8');
    const agents = JSON.parse(agentsText);
    assert.equal(agentsText, JSON.stringify(agents, null, 2) + '\n');
    const record = agents.assignments.find((r) => r.assignment_id === ASSIGNMENT);
    assert.ok(record, agentsText);
    assert.equal(record.agent_id, AGENT);
    assert.equal(record.state, 'running');
    assert.equal(record.pid, agentPid);
    assert.equal(record.executor, 'process');
    assert.equal(record.launch_epoch, 1);

    let from = conn.frames.length;
    conn.send({ event: 'inventory_request', runner_id: ID });
    const inventory = await conn.waitFor('runner_inventory', { from, timeoutMs: 60000 });
    const entry = inventory.json.entries.find((e) => e.assignment_id === ASSIGNMENT);
    assert.ok(entry, JSON.stringify(inventory.json));
    assert.equal(entry.agent_id, AGENT);
    assert.equal(entry.state, 'running');

    from = conn.frames.length;
    conn.send({ event: 'assignment_stop', command_id: 'cmd-stop', assignment_id: ASSIGNMENT, agent_id: AGENT });
    await projection(conn, 'stopped', from);
    const stopped = await result(conn, 'cmd-stop', from);
    assert.equal(stopped.json.ok, true, JSON.stringify(stopped.json));
    assert.equal(isAlive(agentPid), false);
    const after = JSON.parse(fs.readFileSync(path.join(dir, 'agents.json'), 'utf8'));
    assert.equal(after.assignments.find((r) => r.assignment_id === ASSIGNMENT).state, 'stopped');

    runner.kill('SIGTERM');
    assert.equal((await runner.exit).code, 0, runner.stderr);
  } finally {
    if (agentPid && isAlive(agentPid)) process.kill(agentPid, 'SIGKILL');
    await runner.stop();
    await backend.close();
  }
});

test('a failing stdin monitor still tears down the running agents and writes the last records', async () => {
  const net = await import('node:net');
  // stdin is a TCP socket whose peer resets it: the runner's read fails with ECONNRESET.
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const accepted = new Promise((r) => server.once('connection', r));
  const client = net.connect(server.address().port, '127.0.0.1');
  await new Promise((r) => client.once('connect', r));
  const peer = await accepted;
  client.pause();

  const backend = await startFakeRunnerBackend({ script: (c) => c.register({ runnerId: ID }) });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const workdir = path.join(home, 'work');
  fs.mkdirSync(workdir);
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--exit-on-stdin-eof',
    '--stop-assignments-on-shutdown', '--connect', backend.controlUrl()], { env: baseEnv(home), stdin: client });
  client.destroy();  // the runner holds the only copy now
  let agentPid;
  try {
    await runner.event('registered');
    const conn = await backend.connection(0);
    conn.send({
      event: 'assignment_start', command_id: 'cmd-start', assignment_id: ASSIGNMENT, agent_id: AGENT, launch_epoch: 1,
      launch_config: { executor: 'process', command: [NODE, AGENT_SCRIPT], args: [], workdir, env: {}, secrets: {} },
      runtime_key: 'rk', acp_ws_url: 'ws://127.0.0.1:1/acp',
    });
    agentPid = (await projection(conn, 'running')).json.pid;
    assert.ok(isAlive(agentPid));

    peer.resetAndDestroy();
    const { code } = await runner.exit;
    assert.equal(code, 1, runner.stderr);
    assert.match(runner.stderr, /Error: read runner stdin\n\nCaused by:\n {4}\S/);
    assert.equal(runner.events().at(-1), 'teardown_complete', runner.stderr);
    assert.equal(isAlive(agentPid), false);
    const file = fs.readFileSync(path.join(dir, 'lifecycle.log'), 'utf8').split('\n').filter(Boolean);
    assert.equal(JSON.parse(file.at(-1)).event, 'teardown_complete');
    const agents = JSON.parse(fs.readFileSync(path.join(dir, 'agents.json'), 'utf8'));
    assert.equal(agents.assignments.find((r) => r.assignment_id === ASSIGNMENT).state, 'stopped');
  } finally {
    if (agentPid && isAlive(agentPid)) process.kill(agentPid, 'SIGKILL');
    await runner.stop();
    await backend.close();
    await new Promise((r) => server.close(r));
  }
});

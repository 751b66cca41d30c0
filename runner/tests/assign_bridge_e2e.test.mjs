// Both programs together: the runner's process executor launches vrell-acp itself as the agent
// command, in WebSocket mode against the fake agents backend, with a real ACP agent behind it. The
// bridge dials from the workspace the runner gave it and serves the backend's initialize; a stop
// ends the bridge.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeAgentsBackend } from '../../tests/support/fake_agents_backend.mjs';
import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, isAlive, tempDir } from './main_support.mjs';

const ID = '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d';
const ASSIGNMENT = '21111111-2222-4333-8444-555555555555';
const AGENT = '99999999-8888-4777-8666-555555555556';
const NODE = process.env.VRELL_NODE || process.execPath;
const SOURCE = process.env.VRELL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const BRIDGE = path.join(process.env.VRELL_BIN_DIR ?? path.join(SOURCE, 'build/bin'), 'vrell-acp');
const AGENT_SCRIPT = path.join(SOURCE, 'runner/tests/assign_agent.mjs');

async function frameOf(conn, event, match, from = 0) {
  for (;;) {
    const frame = await conn.waitFor(event, { from, timeoutMs: 60000 });
    if (!frame) throw new Error(`connection closed before ${event}: ${conn.frames.map((f) => f.text).join('\n')}`);
    if (match(frame.json)) return frame;
    from = conn.frames.indexOf(frame) + 1;
  }
}

test('the runner launches vrell-acp in WebSocket mode; the bridge dials the backend and answers it', async () => {
  const agents = await startFakeAgentsBackend();
  const backend = await startFakeRunnerBackend({ script: (c) => c.register({ runnerId: ID }) });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const workdir = fs.realpathSync(fs.mkdtempSync(path.join(home, 'work-')));
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  let bridgePid;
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
      launch_config: {
        executor: 'process',
        command: [BRIDGE, '--ws-url', agents.url, '--agent-command', NODE, `--agent-arg=${AGENT_SCRIPT}`],
        args: [],
        workdir,
        // The agent keeps running after its input ends: the bridge kills it after its exit grace,
        // which must end well before the runner's own 5 s escalation kills the bridge.
        env: { VRELL_ACP_TEST_DURATIONS: 'exit_grace=1000' },
        secrets: {},
      },
      runtime_key: 'rk',
      acp_ws_url: agents.url,
    });
    const ok = await frameOf(conn, 'assignment_result', (j) => j.command_id === 'cmd-start', mark);
    assert.equal(ok.json.ok, true, JSON.stringify(ok.json));
    const running = await frameOf(conn, 'assignment_projection',
      (j) => j.assignment_id === ASSIGNMENT && j.state === 'running', mark);
    bridgePid = running.json.pid;
    assert.ok(isAlive(bridgePid));

    // The bridge dials from the workspace the runner gave it, and opens with the hello.
    const link = await agents.nextConnection({ timeoutMs: 60000 });
    assert.equal(decodeURIComponent(link.headers['x-quellan-launch-cwd']), workdir);
    assert.equal((await link.nextMessage()).text, '{"type":"hello","version":1}');

    // The backend's initialize is answered by the bridge, through its agent.
    link.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
    const init = await link.response(1, { timeoutMs: 60000 });
    assert.equal(init.result?.protocolVersion, 1, JSON.stringify(init));

    // The bridge's own agent child (the one that answered) writes its pid into the workspace.
    const agentPid = JSON.parse(fs.readFileSync(path.join(workdir, 'agent-start.json'), 'utf8')).pid;
    assert.ok(isAlive(agentPid));

    const from = conn.frames.length;
    conn.send({ event: 'assignment_stop', command_id: 'cmd-stop', assignment_id: ASSIGNMENT, agent_id: AGENT });
    const stopped = await frameOf(conn, 'assignment_result', (j) => j.command_id === 'cmd-stop', from);
    assert.equal(stopped.json.ok, true, JSON.stringify(stopped.json));
    assert.equal(isAlive(bridgePid), false);
    await link.waitClosed({ timeoutMs: 60000 });
    // Stopping the bridge takes its agent child too (it may linger a moment as a zombie of init).
    for (const deadline = Date.now() + 30000; ; await new Promise((resolve) => setTimeout(resolve, 20))) {
      let stat = '';
      try {
        stat = fs.readFileSync(`/proc/${agentPid}/stat`, 'utf8');
      } catch {}
      if (!stat || /^\d+ \(.*\) Z/.test(stat)) break;
      assert.ok(Date.now() < deadline, `agent ${agentPid} outlived the bridge`);
    }

    runner.kill('SIGTERM');
    assert.equal((await runner.exit).code, 0, runner.stderr);
  } finally {
    if (bridgePid && isAlive(bridgePid)) process.kill(bridgePid, 'SIGKILL');
    await runner.stop();
    await backend.close();
    await agents.close();
  }
});

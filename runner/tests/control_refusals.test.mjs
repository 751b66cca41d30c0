// vrell-runner against a fake backend when it cannot take a command: with 512 agent owners the
// next agent's commands are answered with their refusal on the same connection, and every
// connection the runner closes itself is explained by a lifecycle record before "disconnected".

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, tempDir } from './main_support.mjs';

const ID = '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d';
const OWNERS = 512;
const hex = (i, width) => i.toString(16).padStart(width, '0');
const uuid = (prefix, i) => `${prefix}-0000-4000-8000-${hex(i, 12)}`;

// 512 stopped assignments: the runner restores one owner for each, filling the registry.
function fullInventory(dir) {
  const at = '2026-01-01T00:00:00Z';
  const assignments = [];
  for (let i = 0; i < OWNERS; i += 1) {
    assignments.push({
      assignment_id: uuid('aaaaaaaa', i), agent_id: uuid('bbbbbbbb', i), launch_epoch: 1, executor: 'process',
      mcp_port: null, pid: null, pgid: null, start_identity: null, workdir: null, state: 'stopped',
      created_at: at, updated_at: at,
    });
  }
  fs.writeFileSync(path.join(dir, 'agents.json'), JSON.stringify({ version: 1, assignments }, null, 2) + '\n');
}

async function reply(conn, event, commandId, from) {
  for (;;) {
    const frame = await conn.waitFor(event, { from, timeoutMs: 60000 });
    if (!frame) throw new Error(`connection closed before the ${event} of ${commandId}`);
    if (frame.json.command_id === commandId) return frame.json;
    from = conn.frames.indexOf(frame) + 1;
  }
}

test('refused commands are answered where their reply allows it; every self-closed connection names its cause', async () => {
  const backend = await startFakeRunnerBackend({ script: (c) => c.register({ runnerId: ID }) });
  const home = tempDir();
  const dir = path.join(home, 'state');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'runner.json'), JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
  fullInventory(dir);
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()], { env: baseEnv(home) });
  const agent = uuid('cccccccc', 1);
  const ids = { assignment_id: uuid('dddddddd', 1), agent_id: agent };
  const full = 'owner registry capacity exceeded';
  try {
    await runner.event('registered');
    const conn = await backend.connection(0);
    const mark = conn.frames.length;
    const cases = [
      {
        command: { event: 'assignment_create', command_id: 'c-create', ...ids, runtime: 'opencode' },
        reply: 'assignment_result',
        expect: { event: 'assignment_result', command_id: 'c-create', ...ids, ok: false, error: full },
      },
      {
        command: {
          event: 'assignment_start', command_id: 'c-start', ...ids, launch_epoch: 3,
          launch_config: { executor: 'process', command: ['/bin/true'], args: [], env: {}, secrets: {} },
          runtime_key: 'rk', acp_ws_url: 'ws://127.0.0.1:1/acp',
        },
        reply: 'assignment_result',
        expect: { event: 'assignment_result', command_id: 'c-start', ...ids, launch_epoch: 3, ok: false, error: full },
      },
      {
        command: { event: 'assignment_stop', command_id: 'c-stop', ...ids },
        reply: 'assignment_result',
        expect: { event: 'assignment_result', command_id: 'c-stop', ...ids, ok: false, error: full },
      },
      {
        command: { event: 'assignment_file_read', command_id: 'c-read', ...ids, path: 'a.txt' },
        reply: 'assignment_file_result',
        expect: { event: 'assignment_file_result', command_id: 'c-read', ...ids, ok: false, error: 'unavailable' },
      },
      {
        command: { event: 'assignment_file_transfer', command_id: 'c-put', ...ids, transfer_id: uuid('eeeeeeee', 1),
          action: 'upload_begin', path: 'a.bin', total: 10, offset: 0 },
        reply: 'assignment_file_transfer_result',
        expect: { event: 'assignment_file_transfer_result', command_id: 'c-put', ...ids, ok: false, error: 'unavailable',
          transfer_id: uuid('eeeeeeee', 1), offset: 0, total: 10 },
      },
    ];
    for (const c of cases) conn.send(c.command);
    for (const c of cases) {
      const got = await reply(conn, c.reply, c.command.command_id, mark);
      for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(got[key], value, `${c.command.event}.${key}: ${JSON.stringify(got)}`);
    }
    // The refusals cost nothing more: the connection stays.
    conn.send({ event: 'ping', at: 'x' });
    await conn.waitFor('runner_heartbeat', { from: mark });
    assert.equal(conn.closed, false);
    assert.deepEqual(runner.events(), ['connect_attempt', 'registered']);

    // A log tail has no way to carry a refusal: the runner says why it reconnects.
    conn.send({ event: 'assignment_log_tail', command_id: 'c-tail', ...ids, source: 'stdout', generation: 'current',
      max_bytes: 100, max_lines: 10 });
    await runner.event('registered', 2);
    // A second inventory request while 512 owners are still answering the first.
    const conn1 = await backend.connection(1);
    await conn1.waitFor('runner_register');
    conn1.send(JSON.stringify({ event: 'inventory_request', runner_id: ID }) );
    conn1.send(JSON.stringify({ event: 'inventory_request', runner_id: ID }));
    await runner.event('registered', 3);
    assert.ok(conn1.all('runner_inventory').length <= 1);
    // A late registration answer is no assignment command.
    const conn2 = await backend.connection(2);
    await conn2.waitFor('runner_register');
    conn2.send({ event: 'runner_registered', runner_id: ID, runner_heartbeat_interval_s: 30 });
    await runner.event('registered', 4);

    const seq = runner.records.map((r) => [r.json.event, r.json.attempt, r.json.close_code]);
    const closes = seq.filter(([e]) => e !== 'connect_attempt' && e !== 'registered' && e !== 'reconnect_wait');
    assert.deepEqual(closes, [
      ['command_refused', 1, null], ['disconnected', 1, null],
      ['inventory_busy', 2, null], ['disconnected', 2, null],
      ['command_refused', 3, null], ['disconnected', 3, null],
    ]);
    for (const r of runner.records) assert.deepEqual(Object.keys(r.json), ['at', 'event', 'runner_id', 'attempt', 'backoff_ms', 'close_code']);
  } finally {
    await runner.stop();
    await backend.close();
  }
});

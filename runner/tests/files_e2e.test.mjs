// The real vrell-runner's file commands and chunked transfers against the fake backend: a 3 MiB
// file written and read back in 1 MiB chunks, refused paths with their codes, transfers ended by
// a bad chunk, and transfers bound to the control connection that opened them.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, tempDir } from './main_support.mjs';

const ID = '4a7c9e1b-2d3f-4a5b-8c6d-7e8f9a0b1c2d';
const ASSIGNMENT = '4a111111-2222-4333-8444-55555555555b';
const AGENT = '49999999-8888-4777-8666-555555555555';
const MiB = 1048576;
const WAIT = 60000;

async function reply(conn, event, commandId, from) {
  for (;;) {
    const frame = await conn.waitFor(event, { from, timeoutMs: WAIT });
    if (!frame) throw new Error(`connection closed before ${event} ${commandId}`);
    if (frame.json.command_id === commandId) return frame.json;
    from = conn.frames.indexOf(frame) + 1;
  }
}

let counter = 0;
function ask(conn, event, answer, body) {
  const command_id = `cmd-${++counter}`;
  const from = conn.frames.length;
  conn.send({ event, command_id, assignment_id: ASSIGNMENT, agent_id: AGENT, ...body });
  return reply(conn, answer, command_id, from);
}

const transfer = (conn, body) => ask(conn, 'assignment_file_transfer', 'assignment_file_transfer_result',
  { path: '', total: 0, offset: 0, content_base64: '', ...body });
const fileCommand = (conn, event, body) => ask(conn, event, 'assignment_file_result', body);

function tempFiles(dir) {
  return fs.readdirSync(dir).filter((n) => n.startsWith('.quellan-write-'));
}

async function withRunner(body) {
  const backend = await startFakeRunnerBackend({ runnerId: ID, script: (c) => c.register({ runnerId: ID }) });
  const home = tempDir();
  const dir = path.join(home, 'state');
  const workdir = path.join(home, 'work');
  fs.mkdirSync(workdir);
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl()],
    { env: baseEnv(home) });
  try {
    await runner.event('registered');
    const conn = await backend.connection(0);
    await conn.waitFor('runner_register');
    const created = await ask(conn, 'assignment_create', 'assignment_result', { runtime: 'custom', workdir });
    assert.equal(created.ok, true, JSON.stringify(created));
    await body({ backend, conn, workdir: fs.realpathSync(workdir) });
    runner.kill('SIGTERM');
    assert.equal((await runner.exit).code, 0, runner.stderr);
  } finally {
    await runner.stop();
    await backend.close();
  }
}

test('a 3 MiB file goes in and comes back out in 1 MiB chunks', async () => {
  await withRunner(async ({ conn, workdir }) => {
    const data = crypto.randomBytes(3 * MiB);
    const target = path.join(workdir, 'deep', 'er', 'big.bin');
    const up = crypto.randomUUID();
    const total = data.length;

    let r = await transfer(conn, { transfer_id: up, action: 'open_write', path: 'deep/er/big.bin', total });
    assert.deepEqual([r.ok, r.offset, r.total, r.transfer_id], [true, 0, total, up], JSON.stringify(r));
    for (let offset = 0; offset < total; offset += MiB) {
      const content_base64 = data.subarray(offset, offset + MiB).toString('base64');
      r = await transfer(conn, { transfer_id: up, action: 'write', path: 'deep/er/big.bin', total, offset, content_base64 });
      assert.deepEqual([r.ok, r.offset, r.total], [true, offset + MiB, total], JSON.stringify(r));
      // Nothing reaches the target before the commit.
      assert.equal(fs.existsSync(target), false);
    }
    r = await transfer(conn, { transfer_id: up, action: 'commit', path: 'deep/er/big.bin', total, offset: total });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.ok(fs.readFileSync(target).equals(data));
    assert.equal(fs.statSync(target).mode & 0o777, 0o600);
    assert.deepEqual(tempFiles(path.dirname(target)), []);

    // The open's total is only the largest size accepted; the answer carries the file's size.
    const down = crypto.randomUUID().replaceAll('-', '');
    r = await transfer(conn, { transfer_id: down, action: 'open_read', path: 'deep/er/big.bin', total: 50 * MiB });
    assert.deepEqual([r.ok, r.offset, r.total], [true, 0, total], JSON.stringify(r));
    const parts = [];
    for (let offset = 0; offset < total; offset += MiB) {
      r = await transfer(conn, { transfer_id: down, action: 'read', path: 'deep/er/big.bin', total, offset });
      assert.deepEqual([r.ok, r.offset], [true, offset + MiB], r.error);
      parts.push(Buffer.from(r.content_base64, 'base64'));
    }
    assert.ok(Buffer.concat(parts).equals(data));
    r = await transfer(conn, { transfer_id: down, action: 'commit', path: 'deep/er/big.bin', total, offset: total });
    assert.equal(r.ok, true, JSON.stringify(r));

    // Listing and reading through the plain commands see the same file.
    const listed = await fileCommand(conn, 'assignment_file_list', { path: 'deep/er' });
    assert.deepEqual(listed.entries, [{ name: 'big.bin', type: 'file', size: total }]);
    const tooBig = await fileCommand(conn, 'assignment_file_read', { path: 'deep/er/big.bin', max_bytes: 50 * MiB });
    assert.deepEqual([tooBig.ok, tooBig.error], [false, 'too_large']);
  });
});

test('file commands refuse what breaks the sandbox, each with its code', async () => {
  await withRunner(async ({ conn, workdir }) => {
    fs.writeFileSync(path.join(workdir, 'secret'), 'inside');
    fs.symlinkSync(path.join(workdir, 'secret'), path.join(workdir, 'link'));
    fs.linkSync(path.join(workdir, 'secret'), path.join(workdir, 'hard'));
    fs.mkdirSync(path.join(workdir, 'sub'));

    const written = await fileCommand(conn, 'assignment_file_write',
      { path: 'notes/today.txt', content_base64: Buffer.from('hello').toString('base64') });
    assert.equal(written.ok, true, JSON.stringify(written));
    const read = await fileCommand(conn, 'assignment_file_read', { path: 'notes/today.txt', max_bytes: 100 });
    assert.equal(Buffer.from(read.content_base64, 'base64').toString(), 'hello');

    const cases = [
      ['assignment_file_read', { path: 'notes/../secret', max_bytes: 100 }, 'invalid_path'],
      ['assignment_file_read', { path: 'a//b', max_bytes: 100 }, 'invalid_path'],
      ['assignment_file_read', { path: 'link', max_bytes: 100 }, 'invalid_path'],
      ['assignment_file_read', { path: 'hard', max_bytes: 100 }, 'invalid_path'],
      ['assignment_file_read', { path: 'missing', max_bytes: 100 }, 'not_found'],
      ['assignment_file_read', { path: 'notes/today.txt', max_bytes: 2 }, 'too_large'],
      ['assignment_file_read', { path: 'notes/today.txt', max_bytes: 52428801 }, 'too_large'],
      ['assignment_file_write', { path: 'sub', content_base64: '' }, 'invalid_path'],
      ['assignment_file_write', { path: 'x.txt', content_base64: 'not base64!' }, 'invalid_path'],
      ['assignment_file_delete', { path: 'sub' }, 'invalid_path'],
      ['assignment_file_delete', { path: 'link' }, 'invalid_path'],
      ['assignment_file_delete', { path: 'missing' }, 'not_found'],
      ['assignment_file_list', { path: 'link' }, 'invalid_path'],
    ];
    for (const [event, body, code] of cases) {
      const r = await fileCommand(conn, event, body);
      assert.deepEqual([r.ok, r.error], [false, code], `${event} ${JSON.stringify(body)}: ${JSON.stringify(r)}`);
    }
    // The symbolic link is never listed; directories come first.
    const listed = await fileCommand(conn, 'assignment_file_list', { path: '' });
    assert.deepEqual(listed.entries.map((e) => [e.name, e.type]),
      [['notes', 'directory'], ['sub', 'directory'], ['hard', 'file'], ['secret', 'file']]);

    // Another assignment of the agent, or an id not in canonical form, is not this one.
    const from = conn.frames.length;
    conn.send({ event: 'assignment_file_read', command_id: 'cmd-upper', assignment_id: ASSIGNMENT.toUpperCase(),
      agent_id: AGENT, path: 'secret', max_bytes: 100 });
    const upper = await reply(conn, 'assignment_file_result', 'cmd-upper', from);
    assert.deepEqual([upper.ok, upper.error], [false, 'unavailable']);

    const deleted = await fileCommand(conn, 'assignment_file_delete', { path: 'notes/today.txt' });
    assert.equal(deleted.ok, true);
    assert.equal(fs.existsSync(path.join(workdir, 'notes', 'today.txt')), false);
    assert.equal(fs.readFileSync(path.join(workdir, 'secret'), 'utf8'), 'inside');
  });
});

test('a bad chunk ends its transfer, and transfers do not outlive their connection', async () => {
  await withRunner(async ({ backend, conn, workdir }) => {
    const total = 10;
    const chunk = Buffer.from('0123456789').toString('base64');
    const id = crypto.randomUUID();
    let r = await transfer(conn, { transfer_id: id, action: 'open_write', path: 'f.txt', total });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(tempFiles(workdir).length, 1);
    r = await transfer(conn, { transfer_id: id, action: 'write', path: 'f.txt', total, offset: 3, content_base64: chunk });
    assert.deepEqual([r.ok, r.error, r.offset, r.total], [false, 'invalid_path', 0, total]);
    assert.deepEqual(tempFiles(workdir), []);
    r = await transfer(conn, { transfer_id: id, action: 'write', path: 'f.txt', total, offset: 0, content_base64: chunk });
    assert.deepEqual([r.ok, r.error], [false, 'unavailable']);

    const tooMany = [];
    for (let i = 0; i < 9; i++) {
      tooMany.push(await transfer(conn, { transfer_id: crypto.randomUUID(), action: 'open_write', path: `m${i}.txt`, total }));
    }
    assert.deepEqual(tooMany.map((t) => t.ok), [true, true, true, true, true, true, true, true, false]);
    assert.equal(tooMany[8].error, 'unavailable');
    assert.equal(tempFiles(workdir).length, 8);

    // The backend drops the connection; the runner comes back on a new one.
    conn.close(1000);
    const conn2 = await backend.connection(1);
    await conn2.waitFor('runner_register');
    r = await transfer(conn2, { transfer_id: crypto.randomUUID(), action: 'open_write', path: 'g.txt', total });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(tempFiles(workdir).length, 1);
    const old = await transfer(conn2, { transfer_id: id, action: 'abort', path: 'f.txt', total });
    assert.deepEqual([old.ok, old.error], [false, 'unavailable']);
  });
});

// The file requests the built vrell-acp serves its agent stay out of /proc, /sys and /dev, however
// the path gets there (symbolic links included): /proc/self/environ there is the bridge's own
// environment. Files elsewhere are read and written as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync, rmSync } from 'node:fs';
import path from 'node:path';

import { startStdio } from './callback_support.mjs';

const SECRET = 'agents-key-7d1e';
const refusal = (verb) => ({ code: -32603, message: `${verb}: Files under /proc, /sys and /dev are not served` });

test('reads under /proc, /sys and /dev are refused, through links too', async (t) => {
  const acp = await startStdio(t, { VRELL_AGENTS_API_KEY: SECRET });
  symlinkSync('/proc/self/environ', path.join(acp.dir, 'environ'));
  symlinkSync('/proc', path.join(acp.dir, 'proc'));
  symlinkSync('/', path.join(acp.dir, 'root'));
  const paths = [
    '/proc/self/environ',
    '/proc/self/cmdline',
    `/proc/${acp.child.pid}/status`,
    '/proc/thread-self/environ',
    '/dev/fd/0',
    '/dev/null',
    '/sys/devices/system/cpu/online',
    path.join(acp.dir, 'environ'),
    path.join(acp.dir, 'proc', 'self', 'maps'),
    path.join(acp.dir, 'root', 'proc', 'self', 'environ'),
    `${acp.dir}/../../proc/self/environ`,
  ];
  for (const p of paths) {
    const answer = await acp.callback(acp.sessionId, 'fs/read_text_file', { sessionId: acp.sessionId, path: p });
    assert.deepEqual(answer.error, refusal('read'), `${p}: ${JSON.stringify(answer)}`);
    assert.ok(!JSON.stringify(answer).includes(SECRET), p);
  }
});

test('writes under /proc, /sys and /dev are refused before anything is made', async (t) => {
  const acp = await startStdio(t);
  if (!existsSync('/dev/shm')) return t.skip('no /dev/shm');
  const name = `acp-write-${process.pid}-${Date.now()}`;
  symlinkSync('/dev/shm', path.join(acp.dir, 'shm'));
  t.after(() => rmSync(path.join('/dev/shm', name), { recursive: true, force: true }));
  const cases = [
    path.join('/dev/shm', name),
    path.join('/dev/shm', name, 'deeper', 'file'),
    path.join(acp.dir, 'shm', name),
    `${acp.dir}/missing/${'../'.repeat(acp.dir.split('/').length)}dev/shm/${name}`,
    '/proc/self/comm',
    '/sys/kernel/uevent_helper',
  ];
  for (const p of cases) {
    const answer = await acp.callback(acp.sessionId, 'fs/write_text_file', { sessionId: acp.sessionId, path: p, content: 'x' });
    assert.deepEqual(answer.error, refusal('write'), `${p}: ${JSON.stringify(answer)}`);
  }
  assert.ok(!existsSync(path.join('/dev/shm', name)), 'something was made under /dev');
  assert.ok(!existsSync(path.join(acp.dir, 'missing')), 'a parent was made before the refusal');
});

test('files elsewhere are still read and written, through links too', async (t) => {
  const acp = await startStdio(t);
  mkdirSync(path.join(acp.dir, 'real'));
  symlinkSync(path.join(acp.dir, 'real'), path.join(acp.dir, 'link'));
  const written = await acp.callback(acp.sessionId, 'fs/write_text_file', {
    sessionId: acp.sessionId, path: path.join(acp.dir, 'link', 'new', 'notes.txt'), content: 'a\nb\n',
  });
  assert.deepEqual(written.result, {}, JSON.stringify(written));
  assert.equal(readFileSync(path.join(acp.dir, 'real', 'new', 'notes.txt'), 'utf8'), 'a\nb\n');
  writeFileSync(path.join(acp.dir, 'plain.txt'), 'one\ntwo\n');
  const read = await acp.callback(acp.sessionId, 'fs/read_text_file', { sessionId: acp.sessionId, path: `${acp.dir}/link/../plain.txt`, line: 2 });
  assert.deepEqual(read.result, { content: 'two\n' }, JSON.stringify(read));
  const missing = await acp.callback(acp.sessionId, 'fs/read_text_file', { sessionId: acp.sessionId, path: path.join(acp.dir, 'nothing') });
  assert.deepEqual(missing.error, { code: -32603, message: 'read: No such file or directory (os error 2)' });
});

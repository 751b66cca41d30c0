// The local-runner commands as the program serves them (tools/runner_driver.cpp), run as an
// unprivileged user with a private home, XDG directories and VRELL_HOME holding a stored key,
// against tests/support/fake_runner_backend.mjs. Each test copies the driver into a directory of
// its own and chooses what sits beside it: the real vrell-runner, a script fake, or something the
// desktop must refuse.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import {
  ACCOUNT, DESKTOP_VERSION, DOT, Driver, Sandbox, USER, chownTree, isAlive, lifecycle, sleep, startTinyproxy, until,
} from './support/runner_driver.mjs';

test('the real runner: enable, its environment, status, disable and the log view', async () => {
  const backend = await startFakeRunnerBackend();
  const box = new Sandbox('real');
  box.useBackend(backend);
  const driver = new Driver(box, { env: { HTTP_PROXY: 'http://127.0.0.1:1', SHELL: '/bin/sh' } });
  try {
    await driver.ready();
    const first = await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    assert.equal(first.error, null);
    const running = await driver.waitStatus((s) => s.state === 'running', 'running');
    assert.equal(running.runner_id, backend.runnerId);
    assert.ok(running.stderr_bytes > 0);
    assert.equal(running.enabled, true);
    assert.equal(running.backend_connected, true);
    assert.equal(fs.readFileSync(path.join(box.settings, 'enabled'), 'utf8'), '1');
    assert.equal(fs.readFileSync(path.join(box.settings, 'mode'), 'utf8'), 'native');
    assert.equal(fs.statSync(path.join(box.settings, 'enabled')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.join(box.settings, 'mode')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(box.settings).mode & 0o777, 0o700);

    // Exactly the launch environment and the two flags; the desktop's key and proxy never reach it.
    const pid = driver.runnerPid();
    assert.ok(pid, 'no runner child');
    const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean).sort();
    assert.deepEqual(environ, [
      `HOME=${box.home}`,
      'HTTP_PROXY=http://127.0.0.1:1',
      'LANG=C.UTF-8',
      'PATH=/usr/local/bin:/usr/bin:/bin',
      `USER=${USER}`,
      `VRELL_ACP_RUNNER_CONTROL_URL=${backend.controlUrl()}`,
      `VRELL_ACP_RUNNER_DIR=${box.state}`,
      `XDG_CONFIG_HOME=${path.join(box.home, '.config')}`,
      `XDG_DATA_HOME=${box.data}`,
      'http_proxy=http://127.0.0.1:1',
    ].sort());
    assert.deepEqual(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean),
      [box.runner, '--exit-on-stdin-eof', '--stop-assignments-on-shutdown']);

    // The preview refuses while the runner runs.
    const refused = await driver.call('runner_prepare', {});
    assert.equal(refused.error, 'Disable the local runner before preparing registration');

    const started = Date.now();
    const stopped = await driver.ok('runner_disable');
    assert.ok(Date.now() - started < 5000);
    assert.equal(stopped.state, 'stopped');
    assert.equal(stopped.error, null);
    assert.equal(stopped.preference_enabled, false);
    assert.equal(fs.readFileSync(path.join(box.settings, 'enabled'), 'utf8'), '0');
    assert.equal(isAlive(pid), false);
    const events = lifecycle(box).map((r) => r.event);
    assert.ok(events.includes('stdin_eof') || events.includes('operator_stop'), events.join(','));
    assert.equal(events.at(-1), 'teardown_complete', events.join(','));

    const logs = await driver.ok('runner_logs');
    assert.equal(logs.unavailable, null);
    const messages = logs.entries.map((e) => e.message);
    assert.equal(messages[0], 'Assignment shutdown complete');
    assert.ok(['App control pipe closed; runner stopping', 'Runner stop requested'].includes(messages[1]), messages[1]);
    assert.deepEqual(messages.slice(2), [
      `Registered with runner control${DOT}attempt 1`,
      `Connecting to runner control${DOT}attempt 1`,
      'Docker setup failed',
    ], JSON.stringify(messages));
    for (const e of logs.entries) assert.match(e.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    // Stopped: the registered id now comes from runner.json; the preview shows it with our version.
    const preview = await driver.ok('runner_prepare', {});
    assert.equal(preview.runner_id, backend.runnerId);
    assert.deepEqual(Object.keys(preview), ['runner_id', 'name', 'tags', 'version', 'platform']);
  } finally {
    await driver.end();
    await backend.close();
    box.remove();
  }
});

test('the real preview on a fresh state has no runner id and the desktop version', async () => {
  const box = new Sandbox('real');
  const driver = new Driver(box);
  try {
    await driver.ready();
    const preview = await driver.ok('runner_prepare', { mode: null });
    assert.deepEqual(Object.keys(preview), ['name', 'tags', 'version', 'platform']);
    assert.equal(preview.platform.os, 'linux');
    assert.equal(preview.version, DESKTOP_VERSION);
  } finally {
    await driver.end();
    box.remove();
  }
});

test('an upgrade refused with 401 fails the status while the runner waits; kill -9 gives the exit text', async () => {
  const backend = await startFakeRunnerBackend({ upgrade: () => ({ status: 401 }) });
  const box = new Sandbox('real');
  box.useBackend(backend);
  const driver = new Driver(box);
  try {
    await driver.ready();
    await driver.ok('runner_enable', { controlUrl: backend.controlUrl(), mode: null, distribution: null });
    const failed = await driver.waitStatus((s) => s.state === 'failed', 'failed');
    assert.equal(failed.error,
      'Runner control was rejected; check credentials, original owner and backend registration. Disable before retrying.');
    assert.equal(failed.enabled, false);
    const pid = driver.runnerPid();
    assert.ok(pid && isAlive(pid), 'the rejected runner keeps running');

    process.kill(pid, 'SIGKILL');
    const exited = await driver.waitStatus((s) => s.error !== null && s.error.startsWith('Runner control process exited'), 'exit text');
    assert.equal(exited.error, 'Runner control process exited; check credentials and backend, then enable to retry');
    assert.equal(exited.state, 'failed');
    assert.equal(isAlive(pid), false, 'reaped');

    // The next enable clears it.
    const again = await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    assert.equal(again.error, null);
    assert.equal(again.state, 'starting');
  } finally {
    await driver.end();
    await backend.close();
    box.remove();
  }
});

test('in custom proxy mode the runner reaches its control URL through the proxy', async () => {
  const box = new Sandbox('real');
  const proxy = await startTinyproxy(box.root);
  const backend = await startFakeRunnerBackend();
  box.useBackend(backend);
  box.customProxy(`http://127.0.0.1:${proxy.port}`);
  const driver = new Driver(box, { env: { http_proxy: 'http://127.0.0.1:1' } });
  try {
    await driver.ready();
    // 127.1 is a loopback spelling the desktop accepts but the runner does not send around the proxy.
    const url = backend.controlUrl('127.1');
    await driver.ok('runner_enable', { controlUrl: url });
    const running = await driver.waitStatus((s) => s.state === 'running', 'running through the proxy');
    assert.equal(running.runner_id, backend.runnerId);
    assert.match(fs.readFileSync(proxy.log, 'utf8'), /CONNECT/);
    const environ = fs.readFileSync(`/proc/${driver.runnerPid()}/environ`, 'utf8').split('\0');
    for (const name of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY'])
      assert.ok(environ.includes(`${name}=http://127.0.0.1:${proxy.port}`), name);
    assert.ok(!environ.some((e) => e.toLowerCase().startsWith('no_proxy=')));
    await driver.ok('runner_disable');
  } finally {
    await driver.end();
    await backend.close();
    await proxy.stop();
    box.remove();
  }
});

test('logout stops the runner and clears the preference before the credential goes; a new key enables again', async () => {
  const backend = await startFakeRunnerBackend();
  const box = new Sandbox('real');
  box.useBackend(backend);
  const driver = new Driver(box);
  try {
    await driver.ready();
    await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    await driver.waitStatus((s) => s.state === 'running', 'running');
    const pid = driver.runnerPid();
    assert.equal(await driver.ok('logout'), null);
    assert.equal(isAlive(pid), false);
    assert.equal(fs.readFileSync(path.join(box.settings, 'enabled'), 'utf8'), '0');
    assert.equal(lifecycle(box).at(-1).event, 'teardown_complete');
    assert.equal((await driver.ok('auth_status')).signed_in, false);
    const signedOut = await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    assert.equal(signedOut.error, 'Sign in before enabling the local runner');
    assert.equal(fs.readFileSync(path.join(box.settings, 'enabled'), 'utf8'), '0');

    box.storeKey('qk_new_key');
    chownTree(box.root);
    const again = await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    assert.equal(again.error, null);
    await driver.waitStatus((s) => s.state === 'running', 'running again');
  } finally {
    await driver.end();
    await backend.close();
    box.remove();
  }
});

// The sign-out stop (up to about 20 s) runs on the blocking pool: with one async worker, other
// commands still answer while it waits on a runner that ignores SIGTERM.
test('auth_status answers while logout waits on a runner ignoring SIGTERM', async () => {
  const box = new Sandbox('fake');
  box.set('ignore_term');
  box.set('stderr', 'trap set\n');
  const driver = new Driver(box, { durations: 'runner_stop_wait=1000,runner_exit_wait=3000,runner_kill_wait=5000' });
  try {
    await driver.ready();
    await driver.ok('runner_enable', { controlUrl: 'ws://127.0.0.1:9/ws/runners?token=t' });
    await driver.waitStatus((s) => s.stderr_bytes > 0, 'the fake ready');
    const started = Date.now();
    const logout = driver.call('logout');
    await sleep(200);
    const auth = await driver.call('auth_status');
    const authAt = Date.now() - started;
    assert.ok('ok' in auth, JSON.stringify(auth));
    const out = await logout;
    const logoutAt = Date.now() - started;
    assert.ok(authAt < 1500, `auth_status took ${authAt} ms`);
    assert.ok(logoutAt >= 3000, `logout took ${logoutAt} ms`);
    assert.equal(out.ok, null, JSON.stringify(out));
    assert.match(fs.readFileSync(box.file('terms'), 'utf8'), /^term\nterm\n/);
    const after = await driver.status();
    assert.equal(after.state, 'stopped');
    assert.equal(after.error, null);
  } finally {
    await driver.end();
    box.remove();
  }
});

test('exit clean-up stops the runner with its teardown and refuses later starts; SIGTERM and kill -9 of the desktop', async () => {
  const backend = await startFakeRunnerBackend();
  const box = new Sandbox('real');
  box.useBackend(backend);
  let driver = new Driver(box);
  try {
    await driver.ready();
    await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    await driver.waitStatus((s) => s.state === 'running', 'running');
    let pid = driver.runnerPid();
    driver.child.stdin.write('{"cleanup":true}\n');
    await driver.line((l) => l.cleaned);
    assert.equal(isAlive(pid), false);
    assert.equal(lifecycle(box).at(-1).event, 'teardown_complete');
    const refused = await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    assert.equal(refused.error, 'Application is exiting; runner cannot start');
    assert.equal((await driver.call('runner_prepare')).error, 'Application is exiting; runner cannot prepare');
    await driver.end();
    assert.equal(driver.stderr, '');

    // SIGTERM: the runner is stopped with its teardown before the exit, which is 0.
    driver = new Driver(box);
    await driver.ready();
    await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    await driver.waitStatus((s) => s.state === 'running', 'running');
    pid = driver.runnerPid();
    const before = lifecycle(box).length;
    driver.child.kill('SIGTERM');
    assert.deepEqual(await driver.exit, { code: 0, signal: null });
    assert.equal(isAlive(pid), false);
    assert.equal(lifecycle(box).slice(before).at(-1).event, 'teardown_complete');

    // kill -9: nothing else holds the runner's stdin, so it sees the end of it and leaves.
    driver = new Driver(box);
    await driver.ready();
    await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    await driver.waitStatus((s) => s.state === 'running', 'running');
    pid = driver.runnerPid();
    const mark = lifecycle(box).length;
    driver.child.kill('SIGKILL');
    await driver.exit;
    await until('the orphaned runner to end', () => !isAlive(pid));
    const events = lifecycle(box).slice(mark).map((r) => r.event);
    assert.ok(events.includes('stdin_eof'), events.join(','));
    assert.equal(events.at(-1), 'teardown_complete', events.join(','));
  } finally {
    await driver.end();
    await backend.close();
    box.remove();
  }
});

test('a saved enabled preference starts nothing by itself', async () => {
  const box = new Sandbox('real');
  fs.mkdirSync(box.settings, { recursive: true });
  fs.writeFileSync(path.join(box.settings, 'enabled'), '1');
  const driver = new Driver(box);
  try {
    await driver.ready();
    const status = await driver.status();
    assert.equal(status.preference_enabled, true);
    assert.equal(status.state, 'stopped');
    assert.equal(driver.runnerPid(), null);
  } finally {
    await driver.end();
    box.remove();
  }
});

test('what sits beside the desktop: missing, a link, a directory, a file without execute permission, and root', async () => {
  const cases = [
    { beside: 'none', error: 'Bundled vrell-runner is missing from this build' },
    { beside: 'symlink', error: 'Bundled vrell-runner is not a regular executable' },
    { beside: 'directory', error: 'Bundled vrell-runner is not a regular executable' },
  ];
  if (ACCOUNT) cases.push({ beside: 'real', asRoot: true, error: 'Local runner must run as a regular desktop user' });
  for (const c of cases) {
    const box = new Sandbox(c.beside);
    const driver = new Driver(box, { asRoot: c.asRoot });
    try {
      await driver.ready();
      const status = await driver.status();
      assert.equal(status.state, 'unavailable', c.beside);
      assert.equal(status.available, false);
      assert.equal(status.error, c.error);
      const enabled = await driver.ok('runner_enable', { controlUrl: 'ws://localhost:9/ws' });
      assert.equal(enabled.error, c.error);
      assert.equal(enabled.preference_enabled, false);
      assert.equal(fs.existsSync(path.join(box.settings, 'enabled')), false);
      assert.equal((await driver.call('runner_prepare')).error, c.error);
    } finally {
      await driver.end();
      box.remove();
    }
  }

  // A file without execute permission passes the check and fails the spawn.
  if (process.getuid() === 0 && !ACCOUNT) return;
  const box = new Sandbox('not-executable');
  const driver = new Driver(box);
  try {
    await driver.ready();
    assert.equal((await driver.status()).state, 'stopped');
    const enabled = await driver.ok('runner_enable', { controlUrl: 'ws://127.0.0.1:9/ws/runners' });
    assert.equal(enabled.error, 'Unable to start bundled vrell-runner');
    assert.equal(enabled.preference_enabled, true);
    assert.equal(fs.readFileSync(path.join(box.settings, 'enabled'), 'utf8'), '1');
    assert.equal((await driver.call('runner_prepare')).error, 'Unable to run runner metadata command');
    assert.match(driver.stderr,
      /^\[quellan-desktop\] runner metadata spawn failed: kind=PermissionDenied, raw_os_error=13: .+\n$/);
  } finally {
    await driver.end();
    box.remove();
  }
});

// The control URL rule with Node's URL as the oracle of what the host is after normalisation. Each
// URL is tried with a stored API base on its own host, so that the shape rule alone decides.
test('control URLs are checked on the normalised host', async () => {
  const box = new Sandbox('fake');
  const driver = new Driver(box);
  const oracle = (text) => {
    if (Buffer.byteLength(text) > 16384) return false;
    let u;
    try {
      u = new URL(text);
    } catch {
      return false;
    }
    if (u.username !== '' || u.password !== '' || u.href.includes('#')) return false;
    if (u.protocol === 'wss:') return u.hostname !== '';
    return u.protocol === 'ws:' && ['localhost', '127.0.0.1', '[::1]'].includes(u.hostname);
  };
  const baseOf = (text) => {
    try {
      const u = new URL(text);
      if (u.host) return `${u.protocol === 'wss:' ? 'https' : 'http'}://${u.host}`;
    } catch {
      // Unparsable: any base will do.
    }
    return 'http://127.0.0.1:9';
  };
  const padded = (n) => {
    const head = 'wss://h.example/ws/runners?token=';
    return `${head}${'a'.repeat(n - head.length)}`;
  };
  const urls = [
    'ws://localhost:8080/ws/runners?token=abc', 'ws://LocalHost/ws/runners', 'ws://127.1/ws/runners',
    'ws://0x7f.1/ws/runners', 'ws://[0:0::1]/ws/runners', 'ws://127.0.0.2/ws/runners', 'ws://localhost./ws/runners',
    'ws://example.com/ws/runners', 'wss://EXAMPLE.com/ws/runners', 'wss://h.example/ws/runners#',
    'ws://u@localhost/ws/runners', 'wss://:p@h.example/ws/runners', 'http://localhost/ws/runners',
    'wss://xn--nxasmq6b.example/ws/runners', padded(16384), padded(16385), 'ws:localhost/ws/runners',
    'ws://%6cocalhost/ws/runners',
  ];
  try {
    await driver.ready();
    for (const url of urls) {
      box.storeBase(baseOf(url));
      const status = await driver.ok('runner_enable', { controlUrl: url });
      const refused = status.error === 'Invalid runner control URL';
      assert.equal(!refused, oracle(url), url.slice(0, 60));
      if (!refused) await driver.ok('runner_disable');
    }
  } finally {
    await driver.end();
    box.remove();
  }
});

// A page that calls runner_enable cannot send the runner, and the account key it registers with,
// anywhere but where the stored API base points.
test('a control URL of another host than the stored API base is refused, and that host hears nothing', async () => {
  const backend = await startFakeRunnerBackend();
  const foreign = await startFakeRunnerBackend();
  const box = new Sandbox('real');
  box.useBackend(backend);
  const driver = new Driver(box);
  try {
    await driver.ready();
    const urls = [
      foreign.controlUrl(),
      foreign.controlUrl('localhost'),
      backend.controlUrl('localhost'),
      `ws://127.0.0.1:${backend.port}/elsewhere/ws/runners?token=secret-token`,
      'wss://evil.example/ws/runners?token=secret-token',
    ];
    for (const url of urls) {
      const refused = await driver.ok('runner_enable', { controlUrl: url });
      assert.equal(refused.error, 'Invalid runner control URL', url);
      assert.equal(refused.preference_enabled, false);
      assert.equal(driver.runnerPid(), null, url);
    }
    assert.equal(fs.existsSync(path.join(box.settings, 'enabled')), false);

    // The URL the stored base gives reaches that backend, and only it.
    const enabled = await driver.ok('runner_enable', { controlUrl: backend.controlUrl() });
    assert.equal(enabled.error, null);
    await driver.waitStatus((s) => s.state === 'running', 'running');
    assert.equal(backend.registrations.length, 1);
    assert.equal(foreign.registrations.length, 0);
    assert.equal(foreign.connections.length, 0);
    await driver.ok('runner_disable');
  } finally {
    await driver.end();
    await backend.close();
    await foreign.close();
    box.remove();
  }
});

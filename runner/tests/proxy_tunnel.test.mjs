// The control session over wss with a test CA, and through a real HTTP CONNECT proxy (tinyproxy)
// with Basic authentication.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { startFakeRunnerBackend } from '../../tests/support/fake_runner_backend.mjs';
import { RunnerProcess, baseEnv, tempDir } from './main_support.mjs';

const ID = '6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d';

function seedState(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'runner.json'),
    JSON.stringify({ version: 1, runner_id: ID, name: 'r', tags: [], created_at_unix: 1, updated_at_unix: 1 }));
}

// A CA and a server certificate for localhost / 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=runner test CA');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'san.ext');
  return {
    ca: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function waitForListener(port, child, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`tinyproxy exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error('tinyproxy did not start listening');
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startTinyproxy(dir) {
  const port = await freePort();
  const conf = path.join(dir, 'tinyproxy.conf');
  const log = path.join(dir, 'tinyproxy.log');
  fs.writeFileSync(conf, [
    `Port ${port}`, 'Listen 127.0.0.1', 'Timeout 60', 'MaxClients 20', 'LogLevel Info', `LogFile "${log}"`,
    'BasicAuth runner s3cret', '',
  ].join('\n'));
  const child = spawn('tinyproxy', ['-d', '-c', conf], { stdio: 'ignore' });
  await waitForListener(port, child);
  return {
    port, log,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}

test('registers and serves the session over wss trusting a test CA', async () => {
  const home = tempDir();
  const certs = makeCertificates(home);
  const backend = await startFakeRunnerBackend({ tls: { key: certs.key, cert: certs.cert } });
  const dir = path.join(home, 'state');
  const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', backend.controlUrl('localhost', 'wss')],
    { env: baseEnv(home, { SSL_CERT_FILE: certs.ca }) });
  try {
    await runner.event('registered');
    assert.equal(backend.registrations.length, 1);
    const conn = await backend.connection(0);
    assert.equal(conn.frames[0].json.runner_id, backend.runnerId);
    runner.kill('SIGTERM');
    assert.equal((await runner.exit).code, 0, runner.stderr);
  } finally {
    await runner.stop();
    await backend.close();
  }

  // Without the CA the TLS handshake fails and the runner keeps retrying.
  const backend2 = await startFakeRunnerBackend({ tls: { key: certs.key, cert: certs.cert } });
  const dir2 = path.join(home, 'state2');
  seedState(dir2);
  const untrusting = new RunnerProcess(['--state-dir', dir2, '--no-docker', '--connect', backend2.controlUrl('localhost', 'wss')],
    { env: baseEnv(home) });
  try {
    await untrusting.event('reconnect_wait');
    assert.deepEqual(untrusting.events().slice(0, 2), ['connect_attempt', 'connect_failed_transport']);
    assert.equal(backend2.connections.length, 0);
  } finally {
    await untrusting.stop();
    await backend2.close();
  }
});

test('tunnels the control session through tinyproxy with Basic authentication', async () => {
  const home = tempDir();
  const proxy = await startTinyproxy(home);
  const backend = await startFakeRunnerBackend();
  // 127.1 is 127.0.0.1 to the proxy's resolver but not one of the loopback spellings that go direct.
  const url = backend.controlUrl('127.1');
  try {
    const dir = path.join(home, 'state');
    seedState(dir);
    const runner = new RunnerProcess(['--state-dir', dir, '--no-docker', '--connect', url],
      { env: baseEnv(home, { http_proxy: `http://runner:s3cret@127.0.0.1:${proxy.port}` }) });
    try {
      await runner.event('registered');
      assert.equal(backend.connections.length, 1);
      assert.match(fs.readFileSync(proxy.log, 'utf8'), /CONNECT/);
      runner.kill('SIGTERM');
      assert.equal((await runner.exit).code, 0, runner.stderr);
    } finally {
      await runner.stop();
    }

    // A wrong password: the proxy answers 407, the attempt counts as a transport failure and is retried.
    const dir2 = path.join(home, 'state2');
    seedState(dir2);
    const refused = new RunnerProcess(['--state-dir', dir2, '--no-docker', '--connect', url],
      { env: baseEnv(home, { HTTP_PROXY: `http://runner:wrong@127.0.0.1:${proxy.port}` }) });
    try {
      await refused.event('connect_attempt', 2);
      assert.deepEqual(refused.events().slice(0, 3), ['connect_attempt', 'connect_failed_transport', 'reconnect_wait']);
      assert.equal(backend.connections.length, 1);
    } finally {
      await refused.stop();
    }

    // An unusable proxy setting stops the runner with its text.
    const dir3 = path.join(home, 'state3');
    seedState(dir3);
    const bad = new RunnerProcess(['--state-dir', dir3, '--no-docker', '--connect', url],
      { env: baseEnv(home, { http_proxy: 'socks5://127.0.0.1:1' }) });
    const { code } = await bad.exit;
    assert.equal(code, 1);
    assert.ok(bad.stderr.endsWith('Error: unsupported proxy scheme "socks5": only http:// proxy URLs are supported\n'), bad.stderr);
    assert.deepEqual(bad.events(), ['connect_attempt', 'connect_failed_protocol']);
  } finally {
    await backend.close();
    await proxy.stop();
  }
});

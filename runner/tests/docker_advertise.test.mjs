// vrell-runner advertises the docker executor only when the engine on --docker-socket answers the
// probe as a Linux engine.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, baseEnv, tempDir } from './main_support.mjs';

async function fakeEngine(socketPath, osType) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    if (req.url.endsWith('/info')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ OSType: osType }));
    } else {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end('OK');
    }
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));
  return { seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function printConnect(home, socketPath) {
  const child = spawn(BIN, ['--print-connect', '--state-dir', path.join(home, 'state'), '--docker-socket', socketPath],
    { env: baseEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, err);
  return JSON.parse(out);
}

for (const { name, osType, docker } of [
  { name: 'a Linux engine', osType: 'linux', docker: true },
  { name: 'an engine of another OS', osType: 'windows', docker: false },
  { name: 'no engine', osType: null, docker: false },
]) {
  test(`--print-connect with ${name} on the socket ${docker ? 'adds' : 'leaves out'} the docker tag`, async () => {
    const home = tempDir();
    const socketPath = path.join(home, 'engine.sock');
    const engine = osType ? await fakeEngine(socketPath, osType) : null;
    try {
      const preview = await printConnect(home, socketPath);
      assert.equal(preview.tags.includes('docker'), docker, JSON.stringify(preview.tags));
      assert.ok(preview.tags.includes('process'));
      if (engine) assert.ok(engine.seen.some((u) => u.endsWith('/_ping')), JSON.stringify(engine.seen));
    } finally {
      await engine?.close();
    }
  });
}

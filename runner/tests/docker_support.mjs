// A real Docker-compatible engine (podman with runc on a socket of its own) and an authenticating
// registry (docker-registry with an htpasswd file on 127.0.0.1) for tests of the built runner. The
// busybox image is pushed to the registry and removed from the engine, so a launch has to pull it
// with credentials. Each call makes its own directory, storage, engine and registry.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { tempDir } from './main_support.mjs';

export const REGISTRY_USER = 'tester';
export const REGISTRY_PASSWORD = 's3cret';

const SET_UP = `
set -eu
T="$1"
cd "$T"
P="podman --root $T/root --runroot $T/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs"
mkdir -p rootfs/bin
cp "$(command -v busybox)" rootfs/bin/busybox
for a in sh sleep cat echo; do ln -s busybox rootfs/bin/$a; done
tar -C rootfs -cf rootfs.tar .
htpasswd -Bbn ${REGISTRY_USER} ${REGISTRY_PASSWORD} > htpasswd
cat > registry.yml <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $T/registry
http:
  addr: 127.0.0.1:0
auth:
  htpasswd:
    realm: vrell-test
    path: $T/htpasswd
EOF
docker-registry serve registry.yml > registry.log 2>&1 &
echo $! > registry.pid
for i in $(seq 600); do grep -q 'listening on 127.0.0.1:' registry.log && break; sleep 0.1; done
PORT=$(grep -o 'listening on 127.0.0.1:[0-9]*' registry.log | head -1 | grep -o '[0-9]*$')
echo "$PORT" > registry.port
printf '[[registry]]\\nlocation = "127.0.0.1:%s"\\ninsecure = true\\n' "$PORT" > registries.conf
export CONTAINERS_REGISTRIES_CONF="$T/registries.conf"
$P import rootfs.tar localhost/vrell-busybox:test > import.log 2>&1
$P push --tls-verify=false --creds ${REGISTRY_USER}:${REGISTRY_PASSWORD} localhost/vrell-busybox:test "127.0.0.1:$PORT/vrell/busybox:test" > push.log 2>&1
$P rmi -f localhost/vrell-busybox:test > rmi.log 2>&1
$P system service --time=0 "unix://$T/engine.sock" > engine.log 2>&1 &
echo $! > engine.pid
for i in $(seq 600); do [ -S engine.sock ] && break; sleep 0.1; done
[ -S engine.sock ]
`;

const TEAR_DOWN = `
T="$1"
cd "$T" || exit 0
P="podman --root $T/root --runroot $T/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs"
$P rm -af -t 0 > /dev/null 2>&1
[ -f engine.pid ] && kill "$(cat engine.pid)" 2>/dev/null
[ -f registry.pid ] && kill "$(cat registry.pid)" 2>/dev/null
$P system reset -f > /dev/null 2>&1
cd / && rm -rf "$T"
`;

function have(tool) {
  return spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;
}

// Why the engine cannot run here, or null when it can.
export function engineMissing() {
  for (const tool of ['podman', 'runc', 'docker-registry', 'htpasswd', 'busybox', 'tar']) {
    if (!have(tool)) return `${tool} is not installed`;
  }
  return null;
}

// Starts the registry and the engine; `close()` removes every container, stops both and deletes
// the directory.
export function startEngine() {
  const dir = tempDir('vrell-docker-e2e-');
  const script = path.join(dir, 'setup.sh');
  fs.writeFileSync(script, SET_UP);
  const done = spawnSync('bash', [script, dir], { encoding: 'utf8', timeout: 600000 });
  const read = (name) => {
    try {
      return fs.readFileSync(path.join(dir, name), 'utf8');
    } catch {
      return '';
    }
  };
  const engine = {
    dir,
    socket: path.join(dir, 'engine.sock'),
    registry: `127.0.0.1:${read('registry.port').trim()}`,
    close() {
      const teardown = path.join(path.dirname(dir), `${path.basename(dir)}-teardown.sh`);
      fs.writeFileSync(teardown, TEAR_DOWN);
      spawnSync('bash', [teardown, dir], { stdio: 'ignore', timeout: 300000 });
      fs.rmSync(teardown, { force: true });
    },
  };
  if (done.status !== 0) {
    const logs = ['engine.log', 'registry.log', 'import.log', 'push.log'].map((n) => `${n}:\n${read(n)}`).join('\n');
    engine.close();
    throw new Error(`engine set-up failed (${done.status}): ${done.stderr}\n${logs}`);
  }
  return engine;
}

// One Engine API call on the engine's socket: { status, json }.
export function engineCall(socket, method, apiPath) {
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath: socket, method, path: `/v1.53${apiPath}` }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(body); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, json, body });
      });
    });
    req.on('error', reject);
    req.end();
  });
}

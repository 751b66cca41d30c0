// A CA and a certificate for localhost made at run time, for the benchmarks' HTTPS fakes.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// A fresh directory under the temp dir (its name starting with `prefix`) holding ca.pem,
// server.pem and server.key; the caller removes it.
export function localhostPki(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  const sh = (cmd) => execFileSync('sh', ['-c', cmd], { cwd: dir, stdio: 'ignore' });
  const ec = '-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';
  sh(`openssl req -x509 ${ec} -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca`);
  sh(`openssl req ${ec} -keyout server.key -out server.csr -subj /CN=localhost`);
  writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n');
  sh('openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf');
  return dir;
}

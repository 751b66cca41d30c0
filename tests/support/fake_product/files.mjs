// The agent file API in the fake product backend: an https `/_reef` server with its own test CA
// (listing, read, write, delete under a bearer token), the runner transport's routes on the fake
// backend (list, stream, transfer, delete), one in-memory file tree for both, and a Chromium
// home whose NSS store trusts the test CA.
//
// In a test:  const tree = fileTree({ 'notes/a.txt': 'hi' });
//             const reef = await startReefServer(tree);            // reef.url = https://127.0.0.1:PORT/_reef
//             routeReefFiles(fake, agentId, reef);                 // POST …/files/token → reef.url
//             routeRunnerFiles(fake, agentId, tree, { listing: false });  // 501 listings and deletes
//             const browser = await chromium.launch({ env: await trustingHome(reef.caFile) , … });
import https from 'node:https';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** A file tree: path → Buffer; folders exist through the files below them. */
export function fileTree(initial = {}) {
  const files = new Map(Object.entries(initial).map(([p, v]) => [p, Buffer.from(v)]));
  // Folders emptied by a delete still exist, as on a disk.
  const emptied = new Set();
  const parent = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
  return {
    files,
    read: (path) => files.get(path) ?? null,
    write: (path, bytes) => files.set(path, Buffer.from(bytes)),
    /** Direct children of `folder`: directories from deeper paths, files by name. */
    list(folder) {
      const prefix = folder ? `${folder.replace(/\/+$/, '')}/` : '';
      const seen = new Map();
      for (const [path, bytes] of files) {
        if (!path.startsWith(prefix)) continue;
        const rest = path.slice(prefix.length);
        const slash = rest.indexOf('/');
        if (slash > 0) seen.set(rest.slice(0, slash), { name: rest.slice(0, slash), path: prefix + rest.slice(0, slash), type: 'directory' });
        else if (rest) seen.set(rest, { name: rest, path, type: 'file', size: bytes.length });
      }
      if (prefix && seen.size === 0 && !emptied.has(folder.replace(/\/+$/, ''))) return null;
      return [...seen.values()];
    },
    remove(path, recursive) {
      emptied.add(parent(path));
      if (files.delete(path)) return true;
      const below = [...files.keys()].filter((p) => p.startsWith(`${path}/`));
      if (!below.length || !recursive) return false;
      for (const p of below) files.delete(p);
      return true;
    },
  };
}

const cleanPath = (text) => {
  const path = decodeURIComponent(text).replace(/^\/+|\/+$/g, '');
  return path.split('/').includes('..') ? null : path;
};

/** A test CA and a server certificate for 127.0.0.1 and localhost, made with openssl. */
export function testCertificates(dir = mkdtempSync(join(tmpdir(), 'reef-ca-'))) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-days', '2', '-subj', '/CN=Quellan test files CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n'
    + 'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'server.ext');
  return { dir, caFile: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) };
}

/** A HOME for Chromium whose NSS database trusts the CA in `caFile` for servers (nothing else does). */
export function trustingHome(caFile) {
  const home = mkdtempSync(join(tmpdir(), 'reef-home-'));
  const db = join(home, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password'], { stdio: 'pipe' });
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'Quellan test files CA', '-i', caFile], { stdio: 'pipe' });
  return { ...process.env, HOME: home };
}

/**
 * The https file API: GET /_reef/list/{folder} → {entries}, GET/PUT/DELETE /_reef/files/{path}
 * (`?recursive=true` for folders). Every request must carry `Bearer {token}`; cross-origin pages
 * are answered with CORS headers. `reef.requests` records method, path and headers; a PUT to a
 * path in `reef.failWrites` is answered with 500.
 */
export async function startReefServer(tree, { token = 'reef-token', certificates = testCertificates() } = {}) {
  const requests = [];
  const failWrites = new Set();
  const server = https.createServer({ key: certificates.key, cert: certificates.cert }, (req, res) => {
    const url = new URL(req.url, 'https://reef');
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const record = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: Buffer.concat(chunks) };
      requests.push(record);
      const cors = {
        'access-control-allow-origin': '*',
        'access-control-allow-headers': 'authorization, content-type',
        'access-control-allow-methods': 'GET, PUT, DELETE',
      };
      const send = (status, body, type = 'application/json') => {
        res.writeHead(status, { ...cors, 'content-type': type });
        res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
      };
      if (req.method === 'OPTIONS') return send(204, '');
      if (req.headers.authorization !== `Bearer ${token}`) return send(401, { detail: 'Invalid file token' });
      const list = /^\/_reef\/list(?:\/(.*))?$/.exec(url.pathname);
      const file = /^\/_reef\/files\/(.+)$/.exec(url.pathname);
      if (list && req.method === 'GET') {
        const path = cleanPath(list[1] ?? '');
        const entries = path === null ? null : tree.list(path);
        return entries ? send(200, { entries }) : send(404, { detail: 'Folder not found' });
      }
      const path = file ? cleanPath(file[1]) : null;
      if (!path) return send(404, { detail: 'Not found' });
      if (req.method === 'GET') {
        const bytes = tree.read(path);
        return bytes ? send(200, bytes, 'application/octet-stream') : send(404, { detail: 'File not found' });
      }
      if (req.method === 'PUT') {
        if (failWrites.has(path)) return send(500, { detail: 'Disk full' });
        tree.write(path, record.body);
        return send(200, { written: record.body.length });
      }
      if (req.method === 'DELETE') {
        return tree.remove(path, url.searchParams.get('recursive') === 'true') ? send(200, { deleted: true }) : send(404, { detail: 'File not found' });
      }
      return send(405, { detail: 'Method not allowed' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `https://127.0.0.1:${port}/_reef`,
    origin: `https://127.0.0.1:${port}`,
    token,
    caFile: certificates.caFile,
    requests,
    failWrites,
    async close() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** The agent's file token points at the https file API. */
export function routeReefFiles(fake, agentId, reef, expiresAt = new Date(Date.now() + 3_600_000).toISOString()) {
  fake.answer(`/agents/deployments/${agentId}/files/token`, { body: { url: `${reef.url}/`, token: reef.token, expires_at: expiresAt } });
}

/**
 * The runner transport on the fake backend: POST files/list {path} → {entries}, GET
 * files/stream?path= → bytes, POST files/transfer (chunks {op, path, offset, total, data, final}),
 * POST files/delete {path, recursive}. `listing: false` answers listings and deletes with 501.
 */
export function routeRunnerFiles(fake, agentId, tree, { listing = true, chunkBytes = 1024 } = {}) {
  const base = `/agents/deployments/${agentId}/files`;
  const unsupported = { status: 501, body: { detail: 'Runner file listing and deletion are not supported' } };
  const json = (r) => JSON.parse(r.body.toString('utf8') || '{}');
  fake.answer(`${base}/token`, { body: { transport: 'runner', executor: 'process', max_bytes: 52428800, chunk_bytes: chunkBytes } });
  fake.answer(`${base}/list`, {
    handle(r) {
      if (!listing) return unsupported;
      const path = cleanPath(json(r).path ?? '');
      const entries = path === null ? null : tree.list(path);
      return entries ? { body: { entries } } : { status: 404, body: { detail: 'Folder not found' } };
    },
  });
  fake.answer(`${base}/stream`, {
    handle(r) {
      const path = cleanPath(new URLSearchParams(r.query).get('path') ?? '');
      const bytes = path ? tree.read(path) : null;
      return bytes ? { body: bytes, headers: { 'content-type': 'application/octet-stream' } } : { status: 404, body: { detail: 'File not found' } };
    },
  });
  const partial = new Map();
  fake.answer(`${base}/transfer`, {
    handle(r) {
      const chunk = json(r);
      const path = cleanPath(chunk.path ?? '');
      if (chunk.op !== 'write' || !path) return { status: 400, body: { detail: 'bad transfer' } };
      const previous = chunk.offset === 0 ? Buffer.alloc(0) : partial.get(path) ?? Buffer.alloc(0);
      if (chunk.offset !== previous.length) return { status: 409, body: { detail: 'offset mismatch' } };
      const now = Buffer.concat([previous, Buffer.from(chunk.data, 'base64')]);
      if (chunk.final) {
        partial.delete(path);
        tree.write(path, now);
      } else partial.set(path, now);
      return { body: { written: now.length } };
    },
  });
  fake.answer(`${base}/delete`, {
    handle(r) {
      if (!listing) return unsupported;
      const { path, recursive } = json(r);
      return tree.remove(cleanPath(path ?? ''), Boolean(recursive)) ? { body: { deleted: true } } : { status: 404, body: { detail: 'File not found' } };
    },
  });
}

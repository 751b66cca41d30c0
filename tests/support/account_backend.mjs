// The fake backend of the desktop's account commands, as a process a C++ test starts: prints
// {"port": N} on its first line and runs until its standard input closes.
//   GET  /agents/deployments  "Bearer good-key" or a minted key: a list; "html-key": an HTML page;
//                             "hang-key": never answered; anything else: 401.
//   POST /api/keys            "Bearer no-secret": no api_key; "blank-secret": a blank one; any
//                             other token T: {"api_key": "sk-minted-T"}.
//   GET  /__fake/requests     every other request so far: method, path, authorization, body (text).
import { startFakeProductBackend } from './fake_product_backend.mjs';

const product = await startFakeProductBackend();
const bearer = (request) => (request.headers.authorization ?? '').replace(/^Bearer /, '');

product.answer('/agents/deployments', {
  handle(request) {
    const key = bearer(request);
    if (key === 'good-key' || key.startsWith('sk-minted-')) return { body: '{"items":[],"running_agents":0}' };
    if (key === 'html-key') return { headers: { 'content-type': 'text/html' }, body: '<!doctype html><html><body>Sign in</body></html>' };
    if (key === 'hang-key') return { hold: true };
    return { status: 401, body: '{"error":"unauthorized"}' };
  },
});
product.answer('/api/keys', {
  handle(request) {
    const token = bearer(request);
    if (token === 'no-secret') return { status: 201, body: '{"key_id":"k1","name":"Quellan desktop"}' };
    if (token === 'blank-secret') return { status: 201, body: '{"key_id":"k1","api_key":"  "}' };
    return { status: 201, body: JSON.stringify({ key_id: 'k1', name: 'Quellan desktop', api_key: `sk-minted-${token}` }) };
  },
});
product.answer('/__fake/requests', {
  handle() {
    const seen = product.requests
      .filter((r) => r.path !== '/__fake/requests')
      .map((r) => ({ method: r.method, path: r.path, authorization: r.headers.authorization ?? null, body: r.body.toString('utf8') }));
    return { body: JSON.stringify(seen) };
  },
});

process.stdout.write(JSON.stringify({ port: product.port }) + '\n');
process.stdin.resume();
process.stdin.on('end', async () => {
  await product.close();
  process.exit(0);
});

// The agent end of the host-access relay against the fake relay: connections and hellos, access
// requests and remote exec, each run by the probe on a real runtime.

import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { startFakeHostRelay } from '../../tests/support/fake_host_relay.mjs';
import { BEARER, PROOF, outcome, probe, sleep } from './host_access_support.mjs';

const EXPOSURE = '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b';
let relay;

before(async () => {
  relay = await startFakeHostRelay({ prefix: '/ws' });
});
after(async () => {
  await relay.close();
});
beforeEach(() => relay.reset());

const closed = 'host call transport failed: host transport closed';

// ---- connections

test('hellos carry their members in order, then role, bearer and proof; no query reaches the relay', async () => {
  relay.onControl = async (conn) => {
    await conn.helloMessage();
    conn.send({ type: 'approved', operation: { kind: 'exec', argv: ['cat'], piped_stdin: true } });
    const open = await conn.next();
    conn.send({ type: 'open', client_id: open.json.client_id, ticket: 'T-1' });
  };
  relay.onStreams = async (conn) => {
    await conn.helloMessage();
    conn.send('ready');
    await conn.playExec([Buffer.from('Ohi'), Buffer.from([0x58, 0, 0, 0, 0])]);
  };
  const before = relay.upgrades.length;
  const got = await outcome('exec', `${relay.base}///?token=abc#frag`, { exposure: EXPOSURE, stdin_base64: 'aGk=' });
  assert.deepEqual(got, { ok: { stdoutBase64: 'aGk=', stderrBase64: '', exit: 0 } });

  const [control, stream] = relay.upgrades.slice(before);
  assert.equal(control.url.pathname, '/ws/hosts/control');
  assert.equal(control.url.search, '');
  assert.equal(stream.url.pathname, '/ws/hosts/streams');
  const claim = await relay.connectionsOf('control').at(-1).helloMessage();
  assert.deepEqual(claim.keys, ['request_id', 'exposure', 'kind', 'role', 'bearer', 'proof']);
  assert.equal(claim.json.exposure, EXPOSURE);
  assert.equal(claim.json.kind, 'exec_with_stdin');
  assert.match(claim.json.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual([claim.json.role, claim.json.bearer, claim.json.proof], ['runtime', BEARER, PROOF]);
  assert.equal(claim.text, JSON.stringify(claim.json), 'compact JSON');
  const pairing = await relay.connectionsOf('streams').at(-1).helloMessage();
  assert.deepEqual(pairing.keys, ['ticket', 'role', 'bearer', 'proof']);
  assert.equal(pairing.json.ticket, 'T-1');
});

test('control events: pings answered between messages, close codes, size limit, binary and non-JSON', async (t) => {
  const big = (n) => JSON.stringify('x'.repeat(n - 2)); // a JSON string of exactly n bytes
  const rows = [
    {
      name: 'ping between two messages, then close 1000',
      script: async (conn) => {
        conn.send({ n: 1 });
        await conn.pingAndWaitPong();
        conn.send({ n: 2 });
        conn.close(1000);
      },
      lines: [{ ok: { n: 1 } }, { ok: { n: 2 } }, { error: closed }],
    },
    { name: 'close 1008', script: (conn) => conn.close(1008), lines: [{ error: 'host exposure unavailable' }] },
    { name: 'close without a code', script: (conn) => conn.close(), lines: [{ error: closed }] },
    { name: 'dropped connection', script: (conn) => conn.drop(), lines: [{ error: closed }] },
    {
      name: '65,536 bytes read, 65,537 refused',
      script: (conn) => {
        conn.send(big(65536));
        conn.send(big(65537));
      },
      lines: [{ ok: 'x'.repeat(65534) }, { error: closed }],
    },
    {
      name: 'binary message',
      script: (conn) => conn.sendBinary(Buffer.from('{}')),
      lines: [{ error: 'host call transport failed: expected host control frame' }],
    },
    { name: 'not JSON', script: (conn) => conn.send('nope'), lines: [{ error: /^invalid host payload: / }] },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      relay.onControl = async (conn) => {
        const hello = await conn.helloMessage();
        assert.deepEqual(hello.keys, ['type', 'role', 'bearer', 'proof']);
        await row.script(conn);
      };
      const run = probe('events', relay.base, { type: 'probe' });
      await run.exit();
      assert.equal(run.lines.length, row.lines.length, JSON.stringify(run.lines));
      row.lines.forEach((want, i) => {
        if (want.error instanceof RegExp) assert.match(run.lines[i].error, want.error);
        else assert.deepEqual(run.lines[i], want);
      });
      assert.ok(run.clean());
    });
  }
});

test('a relay outside the secure or loopback rule is refused before any connection', async () => {
  const before = relay.upgrades.length;
  for (const base of [`ws://127.0.0.2:${relay.port}/ws`, `http://127.0.0.1:${relay.port}/ws`]) {
    const got = await outcome('events', base, { type: 'probe' });
    assert.deepEqual(got, { error: 'host call transport failed: expected secure relay or local test endpoint' });
  }
  assert.equal(relay.upgrades.length, before);
  relay.onControl = (conn) => conn.close(1000);
  for (const host of ['localhost', 'LOCALHOST']) {
    const local = await outcome('events', `ws://${host}:${relay.port}/ws`, { type: 'probe' });
    assert.deepEqual(local, { error: closed }, host);
  }
  // The fake listens on IPv4 only: [::1] passes the rule and then finds nobody.
  const v6 = await outcome('events', `ws://[::1]:${relay.port}/ws`, { type: 'probe' });
  assert.match(v6.error, /^host call transport failed: connect \[::1\]/);
});

test('an upgrade the relay never answers runs into the opening deadline', async () => {
  relay.holdUpgrades.add('control');
  const got = await outcome('events', relay.base, { type: 'probe' }, { durations: 'host_open=300' });
  assert.deepEqual(got, { error: 'host call transport failed: deadline has elapsed' });
});

// ---- access requests

const ask = {
  host: 'studio-mac',
  targetSessionId: 'session-9',
  requestId: 'Req-1',
  operation: { kind: 'exec', argv: ['ls'] },
};

test('host_request sends the ask and reads the owner choice', async (t) => {
  const EXPOSURE_UPPER = EXPOSURE.toUpperCase();
  const rows = [
    {
      name: 'approved: choice, request_id, exposure; no type',
      reply: { exposure: EXPOSURE_UPPER, type: 'choice', request_id: 'Req-1', choice: 'approved' },
      text: `{"choice":"approved","request_id":"Req-1","exposure":"${EXPOSURE}"}`,
    },
    {
      name: 'declined with a null exposure',
      reply: { type: 'choice', choice: 'declined', request_id: 'Req-1', exposure: null },
      text: '{"choice":"declined","request_id":"Req-1"}',
    },
    {
      name: 'expired',
      reply: { type: 'choice', choice: 'expired', request_id: 'Req-1' },
      text: '{"choice":"expired","request_id":"Req-1"}',
    },
    {
      name: 'unavailable carries the caller request id',
      reply: { type: 'unavailable', request_id: 'other', whatever: 1 },
      text: '{"choice":"unavailable","request_id":"Req-1"}',
    },
    {
      name: 'another request id, by letter case only',
      reply: { type: 'choice', choice: 'approved', request_id: 'req-1', exposure: EXPOSURE },
      error: 'host call transport failed: wrong host request',
    },
    {
      name: 'a member the choice does not declare',
      reply: { type: 'choice', choice: 'declined', request_id: 'Req-1', note: 'x' },
      error: /^invalid host payload: unknown field `note`/,
    },
    {
      name: 'approved without an exposure',
      reply: { type: 'choice', choice: 'approved', request_id: 'Req-1', exposure: null },
      error: /^invalid host payload: missing field `exposure`/,
    },
    { name: 'other type', reply: { type: 'approved' }, error: 'host call transport failed: unexpected host access reply' },
    { name: 'no type', reply: { choice: 'declined', request_id: 'Req-1' }, error: 'host call transport failed: unexpected host access reply' },
    { name: 'not an object', reply: '[1]', error: 'host call transport failed: unexpected host access reply' },
    { name: 'not JSON', reply: 'nope', error: /^invalid host payload: / },
    { name: 'binary', binary: true, error: 'host call transport failed: expected host control frame' },
    { name: 'close 1008', close: 1008, text: '{"choice":"unavailable","request_id":"Req-1"}' },
    { name: 'close 1000', close: 1000, error: closed },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      let hello;
      relay.onControl = async (conn) => {
        hello = await conn.helloMessage();
        if (row.close) conn.close(row.close);
        else if (row.binary) conn.sendBinary(Buffer.from('{"type":"unavailable"}'));
        else conn.send(row.reply);
      };
      const got = await outcome('request', relay.base, ask);
      if (row.text) assert.equal(JSON.stringify(got.ok), row.text);
      else if (row.error instanceof RegExp) assert.match(got.error, row.error);
      else assert.deepEqual(got, { error: row.error });
      assert.deepEqual(hello.keys, ['type', 'name', 'session_id', 'request_id', 'operation', 'role', 'bearer', 'proof']);
      assert.deepEqual(hello.json.operation, { kind: 'exec', argv: ['ls'], timeout: 30, piped_stdin: false });
      assert.equal(hello.text.indexOf('"operation":{"kind":"exec","argv":["ls"],"timeout":30,"piped_stdin":false}') > 0, true);
      assert.deepEqual([hello.json.type, hello.json.name, hello.json.session_id, hello.json.request_id], ['ask', 'studio-mac', 'session-9', 'Req-1']);
    });
  }
});

test('host_request waits for a silent owner until the relay closes', async () => {
  let conn;
  relay.onControl = async (c) => {
    conn = c;
    await c.helloMessage();
  };
  const run = probe('request', relay.base, ask);
  await relay.connection('control', relay.connectionsOf('control').length);
  await sleep(600);
  assert.equal(run.exited, false);
  await conn.helloMessage();
  conn.close(1000);
  assert.deepEqual(await run.line(0), { error: closed });
});

// ---- remote exec

const exitFrame = (code) => {
  const b = Buffer.alloc(5);
  b[0] = 0x58;
  b.writeInt32BE(code, 1);
  return b;
};
const out = (letter, n, fill = 'a') => Buffer.concat([Buffer.from(letter), Buffer.alloc(n, fill)]);

// A relay that approves `operation` and answers the open request; it answers pings with pongs
// unless `pong` says otherwise.
function execControl(operation, { openReply, claimReply, pong = () => ({ type: 'pong' }), after } = {}) {
  return async (conn) => {
    conn.hello = await conn.helloMessage();
    if (claimReply) return claimReply(conn);
    conn.send({ type: 'approved', operation });
    const open = await conn.next();
    conn.open = open;
    if (openReply === null) return;
    const reply = openReply ? openReply(open.json) : { type: 'open', client_id: open.json.client_id, ticket: 'T-9' };
    if (reply !== null) conn.send(reply);
    if (after) return after(conn);
    for (;;) {
      const m = await conn.next({ timeoutMs: 60000 });
      if (m.json?.type === 'ping') {
        const answer = pong();
        if (answer) conn.send(answer);
      }
    }
  };
}

function execStream(frames, { readInput = true, pairing = 'ready', record } = {}) {
  return async (conn) => {
    await conn.helloMessage();
    if (pairing === null) return;
    if (typeof pairing === 'function') return pairing(conn);
    conn.send(pairing);
    const input = await conn.playExec(typeof frames === 'function' ? [] : frames, { readInput });
    if (record) record.input = input;
    if (typeof frames === 'function') await frames(conn, input);
  };
}

const execOp = (extra = {}) => ({ kind: 'exec', argv: ['cmd'], timeout: 5, piped_stdin: true, ...extra });

test('host_exec uploads input in frames of 32,768 bytes and the end mark', async (t) => {
  const rows = [
    { name: '100,000 bytes', bytes: 100000, sizes: [32768, 32768, 32768, 1696], kind: 'exec_with_stdin' },
    { name: 'empty input', bytes: 0, sizes: [], kind: 'exec_with_stdin' },
    { name: 'no input, piped command', bytes: null, sizes: [], kind: 'exec' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const record = {};
      const input = row.bytes === null ? null : Buffer.alloc(row.bytes).map((_, i) => (i * 7) & 0xff);
      relay.onControl = execControl(execOp());
      relay.onStreams = execStream(
        async (conn, frames) => {
          // Echo the input back as output.
          const data = Buffer.concat(frames.filter((f) => f[0] === 0x49).map((f) => f.subarray(1)));
          for (let at = 0; at < data.length; at += 60000) conn.sendBinary(Buffer.concat([Buffer.from('O'), data.subarray(at, at + 60000)]));
          conn.sendBinary(exitFrame(3));
        },
        { record },
      );
      const args = { exposure: EXPOSURE };
      if (input) args.stdin_base64 = input.toString('base64');
      const got = await outcome('exec', relay.base, args);
      assert.deepEqual(got, { ok: { stdoutBase64: input ? input.toString('base64') : '', stderrBase64: '', exit: 3 } });
      const frames = record.input;
      assert.deepEqual(frames.slice(0, -1).map((f) => [String.fromCharCode(f[0]), f.length - 1]), row.sizes.map((n) => ['I', n]));
      assert.deepEqual([...frames.at(-1)], [0x46]);
      assert.equal((await relay.connectionsOf('control').at(-1).helloMessage()).json.kind, row.kind);
    });
  }
});

test('host_exec outcomes from the host frames', async (t) => {
  const rows = [
    { name: "'X' FF FF FF FF is exit -1", frames: [Buffer.from([0x58, 0xff, 0xff, 0xff, 0xff])], ok: { stdoutBase64: '', stderrBase64: '', exit: -1 } },
    { name: "'Z' 'T' is timed out, output dropped", frames: [out('O', 10), Buffer.from('ZT')], ok: { state: 'timed_out' } },
    { name: "'Z' 'L' is launch failed", frames: [Buffer.from('ZL')], ok: { state: 'launch_failed' } },
    { name: "'Z' 'X' is refused", frames: [Buffer.from('ZX')], error: 'host call transport failed: invalid terminal frame' },
    {
      name: '262,144 output bytes accepted',
      frames: [out('O', 65535), out('E', 65535), out('O', 65535), out('E', 65535), out('O', 4), exitFrame(0)],
      check: (ok) => Buffer.from(ok.stdoutBase64, 'base64').length + Buffer.from(ok.stderrBase64, 'base64').length === 262144,
    },
    {
      name: 'one more output byte refused',
      frames: [out('O', 65535), out('E', 65535), out('O', 65535), out('E', 65535), out('O', 5), exitFrame(0)],
      error: 'host call transport failed: invalid frame or output limit exceeded',
    },
    { name: 'an empty frame', frames: [Buffer.alloc(0)], error: 'host call transport failed: invalid frame or output limit exceeded' },
    { name: 'an exit frame of 4 bytes', frames: [Buffer.from([0x58, 0, 0, 0])], error: 'host call transport failed: invalid frame or output limit exceeded' },
    { name: 'a text frame before the exit', text: 'done', error: 'host call transport failed: exec exit not delivered' },
    { name: 'a close before the exit', close: 1000, error: 'host call transport failed: exec exit not delivered' },
    { name: 'non-text output comes back unchanged', frames: [Buffer.from([0x4f, 0xff, 0x00, 0xfe]), exitFrame(0)], ok: { stdoutBase64: Buffer.from([0xff, 0, 0xfe]).toString('base64'), stderrBase64: '', exit: 0 } },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      relay.onControl = execControl(execOp());
      relay.onStreams = execStream(async (conn) => {
        for (const f of row.frames ?? []) conn.sendBinary(f);
        if (row.text) conn.send(row.text);
        if (row.close) conn.close(row.close);
      });
      const got = await outcome('exec', relay.base, { exposure: EXPOSURE });
      if (row.ok) assert.deepEqual(got, { ok: row.ok });
      else if (row.check) assert.ok(got.ok && row.check(got.ok), JSON.stringify(got).slice(0, 200));
      else assert.deepEqual(got, { error: row.error });
    });
  }
});

test('host_exec claim, check, open and pairing failures', async (t) => {
  const fast = 'host_reply=400,host_pair=400';
  const rows = [
    { name: 'claim answered unavailable', control: execControl(null, { claimReply: (c) => c.send({ type: 'unavailable' }) }), ok: { state: 'unavailable' } },
    { name: 'claim closed with 1008', control: execControl(null, { claimReply: (c) => c.close(1008) }), ok: { state: 'unavailable' } },
    { name: 'claim closed with 1000', control: execControl(null, { claimReply: (c) => c.close(1000) }), error: closed },
    { name: 'claim unanswered', control: execControl(null, { claimReply: () => {} }), error: 'host call transport failed: deadline has elapsed' },
    { name: 'claim reply unreadable', control: execControl(null, { claimReply: (c) => c.send({ type: 'approved' }) }), error: /^invalid host payload: missing field `operation`/ },
    { name: 'approved a port', control: execControl({ kind: 'connect', port: 22 }), error: 'host call transport failed: not an exec' },
    { name: 'input for a command without piped input', control: execControl(execOp({ piped_stdin: false })), stdin: '', error: 'host call transport failed: stdin not published' },
    { name: 'open reply of another type', control: execControl(execOp(), { openReply: (o) => ({ type: 'opened', client_id: o.client_id, ticket: 't' }) }), error: 'host call transport failed: unexpected exec stream reply' },
    { name: 'open reply for another client', control: execControl(execOp(), { openReply: () => ({ type: 'open', client_id: EXPOSURE, ticket: 't' }) }), error: 'host call transport failed: unexpected exec stream reply' },
    { name: 'open reply with a numeric ticket', control: execControl(execOp(), { openReply: (o) => ({ type: 'open', client_id: o.client_id, ticket: 5 }) }), error: 'host call transport failed: missing ticket' },
    { name: 'open reply with a null ticket', control: execControl(execOp(), { openReply: (o) => ({ type: 'open', client_id: o.client_id, ticket: null }) }), error: 'host call transport failed: missing ticket' },
    { name: 'open reply missing', control: execControl(execOp(), { openReply: null }), error: 'host call transport failed: deadline has elapsed' },
    { name: 'open answered by close 1008', control: execControl(execOp(), { openReply: () => null, after: (c) => c.close(1008) }), error: 'host exposure unavailable' },
    { name: 'pairing by a binary ready', control: execControl(execOp()), pairing: (c) => c.sendBinary(Buffer.from('ready')), error: 'host call transport failed: stream not paired' },
    { name: 'pairing by READY', control: execControl(execOp()), pairing: (c) => c.send('READY'), error: 'host call transport failed: stream not paired' },
    { name: 'pairing never comes', control: execControl(execOp()), pairing: () => {}, error: 'host call transport failed: deadline has elapsed' },
    { name: 'pairing refused with 1008', control: execControl(execOp()), pairing: (c) => c.close(1008), error: 'host exposure unavailable' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      relay.onControl = row.control;
      relay.onStreams = execStream([exitFrame(0)], { pairing: row.pairing ?? 'ready' });
      const args = { exposure: EXPOSURE };
      if (row.stdin !== undefined) args.stdin_base64 = row.stdin;
      const got = await outcome('exec', relay.base, args, { durations: fast });
      if (row.ok) assert.deepEqual(got, { ok: row.ok });
      else if (row.error instanceof RegExp) assert.match(got.error, row.error);
      else assert.deepEqual(got, { error: row.error });
    });
  }
});

test('host_exec heartbeat: pings every period, a wrong answer or the run deadline ends it', async (t) => {
  const rows = [
    {
      name: 'pongs keep a slow command going',
      pong: () => ({ type: 'pong' }),
      stream: async (conn) => {
        await waitForPings(3);
        conn.sendBinary(exitFrame(7));
      },
      ok: { stdoutBase64: '', stderrBase64: '', exit: 7 },
    },
    { name: 'a ping answered by open', pong: () => ({ type: 'open' }), stream: async () => {}, error: 'host call transport failed: unexpected control event' },
    {
      name: 'a command past its timeout and margin',
      pong: () => ({ type: 'pong' }),
      stream: async () => {},
      durations: 'host_heartbeat=100,host_run_margin=300',
      timeout: 1,
      error: 'host call transport failed: deadline has elapsed',
    },
  ];
  async function waitForPings(n) {
    const conn = relay.connectionsOf('control').at(-1);
    const deadline = Date.now() + 20000;
    while (conn.messages.filter((m) => m.json?.type === 'ping').length < n) {
      if (Date.now() > deadline) throw new Error('pings did not come');
      await sleep(20);
    }
  }
  for (const row of rows) {
    await t.test(row.name, async () => {
      relay.onControl = execControl(execOp({ timeout: row.timeout ?? 30 }), { pong: row.pong });
      relay.onStreams = execStream(row.stream);
      const started = Date.now();
      const got = await outcome('exec', relay.base, { exposure: EXPOSURE }, { durations: row.durations ?? 'host_heartbeat=100' });
      if (row.ok) assert.deepEqual(got, { ok: row.ok });
      else assert.deepEqual(got, { error: row.error });
      if (row.timeout) assert.ok(Date.now() - started >= 1300, 'the run had its timeout and margin');
    });
  }
});

test('host_exec: a command that exits without reading its input still reports its exit', async () => {
  let stream;
  relay.onControl = execControl(execOp({ timeout: 60 }));
  relay.onStreams = async (conn) => {
    stream = conn;
    await conn.helloMessage();
    conn.ws._socket.pause(); // the host takes no input at all
    conn.send('ready');
    await sleep(300);
    conn.sendBinary(Buffer.from('Oquit'));
    conn.sendBinary(exitFrame(0));
  };
  const input = Buffer.alloc(8 * 1024 * 1024, 1);
  const got = await outcome('exec', relay.base, { exposure: EXPOSURE, stdin_base64: input.toString('base64') });
  assert.deepEqual(got, { ok: { stdoutBase64: Buffer.from('quit').toString('base64'), stderrBase64: '', exit: 0 } });
  assert.ok(stream);
});

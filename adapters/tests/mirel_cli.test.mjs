// The connector's command line and configuration as the hosted launch runs them (the probe stands
// in for vrell-acp's hosted branch): exit 2 for usage errors, 0 for help without the key, 1 with
// "Error: …" for a refused configuration, and what a valid launch configures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attestation, keypair, probeEnv, runProbe } from './mirel_support.mjs';

const me = keypair();
const owner = keypair();
const base = { MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: 'wss://relay.example.com', MIREL_PROBE_CHECK: '1' };
const UUID = '6f1e9c7a-2b3d-4e5f-8a9b-0c1d2e3f4a5b';

test('usage errors end with status 2, help with status 0, and neither shows the key', () => {
  const cases = [
    { args: ['--unknown'], status: 2, err: /--unknown/ },
    { args: ['--model', 'a', '--model', 'b'], status: 2, err: /--model/ },
    { args: ['--private-key', me.skHex, '--private-key', me.skHex], status: 2, err: /--private-key/ },
    { args: ['--subscribe', 'all'], status: 2, err: /mentions/ },
    { args: ['--session-policy', 'channel'], status: 2, err: /thread/ },
    { args: ['--respond-to', 'everyone'], status: 2, err: /owner-only/ },
    { args: ['--channels', `${UUID},nope`], status: 2, err: /nope/ },
    { args: [], env: { MIREL_ACP_CHANNELS: 'nope' }, status: 2, err: /nope/ },
    { args: [], env: { MIREL_PRIVATE_KEY: undefined }, status: 2, err: /private-key/i },
    { args: ['--help'], status: 0, out: /MIREL_PRIVATE_KEY/ },
  ];
  for (const c of cases) {
    const env = probeEnv({ ...base, ...(c.env ?? {}) });
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    const r = runProbe(c.args, env);
    assert.equal(r.status, c.status, `${c.args.join(' ')}: ${r.stderr}`);
    if (c.err) assert.match(r.stderr, c.err, c.args.join(' '));
    if (c.out) {
      assert.match(r.stdout, c.out);
      assert.match(r.stdout, /Single-identity Mirel connector to the hosted ACP v1 child/);
      assert.match(r.stdout, /Exact native session mode; must be advertised by the runtime/);
    }
    assert.ok(!r.stdout.includes(me.skHex) && !r.stderr.includes(me.skHex), 'the key is never shown');
  }
});

test('a refused configuration ends with status 1 and its error before anything connects', () => {
  const cases = [
    { env: { vrell_acp_permission_mode: '' }, error: 'retired Mirel permission launch controls' },
    { env: { MIREL_ACP_SETUP_PAYLOAD: '' }, error: 'Mirel setup mode is retired' },
    { env: { MIREL_PRIVATE_KEY: ` ${me.skHex}` }, error: 'invalid Mirel identity' },
    { env: { MIREL_RELAY_URL: 'wss://relay.example.com/?' }, error: 'relay must be a ws(s) URL without credentials, query or fragment' },
    { env: { MIREL_RELAY_URL: 'wss://relay.example.com/#' }, error: 'relay must be a ws(s) URL without credentials, query or fragment' },
    { env: { MIREL_AUTH_TAG: '  ' }, error: '' },
    { args: ['--respond-to', 'anyone', '--allowed-respond-to', 'owner-only,nobody'], error: 'respond-to mode is not allowed' },
  ];
  for (const c of cases) {
    const r = runProbe(c.args ?? [], probeEnv({ ...base, ...c.env }));
    assert.equal(r.status, 1, `${JSON.stringify(c)}: ${r.stdout}${r.stderr}`);
    assert.ok(r.stderr.startsWith(`Error: ${c.error}`), r.stderr);
    assert.ok(!r.stderr.includes(me.skHex));
  }
});

test('a valid launch: lists from the command line and the environment, the tag replacing the owner', () => {
  const tag = attestation(owner, me.pk);
  const r = runProbe(
    ['--agent-args', 'a,b', '--agent-args', 'c', '--agent-owner', keypair().pk, '--channels', UUID.toUpperCase(), '--model', 'm'],
    probeEnv({ ...base, MIREL_AUTH_TAG: tag, MIREL_ACP_RESPOND_TO: 'anyone', MIREL_ACP_ALLOWED_RESPOND_TO: 'anyone,nobody',
      MIREL_ACP_EFFORT_LEVEL: 'high', MIREL_ACP_RESPOND_TO_ALLOWLIST: `${owner.pk},${owner.pk.toUpperCase()}`,
      MIREL_ACP_AGENT_ARGS: 'ignored' }),
  );
  assert.equal(r.status, 0, r.stderr);
  const config = JSON.parse(r.stdout);
  assert.deepEqual(config, {
    public_key: me.pk,
    relay: 'wss://relay.example.com/',
    owner: owner.pk,
    auth_tag: tag,
    agent_command: 'goose',
    agent_args: ['a', 'b', 'c'],
    channels: [UUID],
    respond_to: 'anyone',
    allowed_respond_to: ['anyone', 'nobody'],
    allowed_authors: 1,
    native_options: [['model', 'm'], ['thought_level', 'high'], ['mode', null]],
  });
  const plain = JSON.parse(runProbe([], probeEnv({ ...base, MIREL_ACP_AGENT_ARGS: 'x,,y' })).stdout);
  assert.deepEqual(plain.agent_args, ['x', '', 'y']);
  assert.equal(plain.owner, null);
  assert.equal(plain.channels, null);
  assert.deepEqual(plain.native_options, [['model', null], ['thought_level', null], ['mode', null]]);
  assert.equal(JSON.parse(runProbe([], probeEnv(base)).stdout).agent_args, null);
});

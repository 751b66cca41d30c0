// Hosted relay mode's start-up, through the built vrell-acp: the mode is chosen by the relay key
// and relay URL alone, every argument then goes to the relay connector's parser, and start-up
// errors come in launch order before anything connects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { bridgeBin, cleanEnv, keypair } from './hosted_support.mjs';

const me = keypair();
const RELAY = 'ws://127.0.0.1:9/';
const run = (args, env) => spawnSync(bridgeBin, args, { env: cleanEnv(env), encoding: 'utf8', timeout: 60000 });
// The relay connector's help names its key option; the bridge's own does not.
const hostedHelp = (r) => r.status === 0 && r.stdout.includes('--private-key');

test('the mode is on only when both the key and the relay URL are set and not blank', () => {
  const cases = [
    { name: 'both set', env: { MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: RELAY }, hosted: true },
    { name: 'surrounding spaces', env: { MIREL_PRIVATE_KEY: `  ${me.skHex} `, MIREL_RELAY_URL: RELAY }, hosted: true },
    { name: 'space and tab', env: { MIREL_PRIVATE_KEY: ' \t', MIREL_RELAY_URL: RELAY }, hosted: false },
    { name: 'lone U+3000', env: { MIREL_PRIVATE_KEY: '\u3000', MIREL_RELAY_URL: RELAY }, hosted: false },
    { name: 'U+0085 relay', env: { MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: '\u0085' }, hosted: false },
    { name: 'key only', env: { MIREL_PRIVATE_KEY: me.skHex }, hosted: false },
    { name: 'relay only', env: { MIREL_RELAY_URL: RELAY }, hosted: false },
  ];
  for (const c of cases) {
    const r = run(['--help'], c.env);
    assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    assert.equal(hostedHelp(r), c.hosted, `${c.name}: ${r.stdout.slice(0, 300)}`);
  }
});

test('start-up errors come in launch order; the bridge options are refused by the relay parser', () => {
  const hosted = { MIREL_PRIVATE_KEY: me.skHex, MIREL_RELAY_URL: RELAY };
  const cases = [
    // The configuration first, even with both backend settings missing.
    {
      name: 'configuration',
      env: { ...hosted, MIREL_RELAY_URL: 'ws://127.0.0.1:9/?q' },
      stderr: 'Error: relay must be a ws(s) URL without credentials, query or fragment\n',
    },
    {
      name: 'no backend URL',
      env: hosted,
      stderr: 'Error: VRELL_ACP_WS_URL is required\n\nCaused by:\n    environment variable not found\n',
    },
    { name: 'no key', env: { ...hosted, VRELL_ACP_WS_URL: 'ws://127.0.0.1:9/ws' }, stderr: 'Error: VRELL_AGENTS_API_KEY is required\n' },
    {
      name: 'empty key',
      env: { ...hosted, VRELL_ACP_WS_URL: 'ws://127.0.0.1:9/ws', VRELL_AGENTS_API_KEY: '' },
      stderr: 'Error: VRELL_AGENTS_API_KEY is required\n',
    },
    // A key of one space passes the launch: the empty URL is the backend link's to refuse.
    {
      name: 'space key, empty URL',
      env: { ...hosted, VRELL_ACP_WS_URL: '', VRELL_AGENTS_API_KEY: ' ' },
      prefix: 'Error: parse ACP WebSocket URL',
    },
    { name: '--ws-url', args: ['--ws-url', 'ws://127.0.0.1:9/ws'], env: hosted, status: 2, match: /--ws-url/ },
  ];
  for (const c of cases) {
    const r = run(c.args ?? [], c.env);
    assert.equal(r.status, c.status ?? 1, `${c.name}: ${r.stdout}${r.stderr}`);
    if (c.stderr) assert.equal(r.stderr, c.stderr, c.name);
    if (c.prefix) assert.ok(r.stderr.startsWith(c.prefix), `${c.name}: ${r.stderr}`);
    if (c.match) assert.match(r.stderr, c.match, c.name);
    assert.ok(!r.stdout.includes(me.skHex) && !r.stderr.includes(me.skHex), `${c.name}: the key was shown`);
  }
});

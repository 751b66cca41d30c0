// Cross-checks the configuration module's URL normalisation against Node's WHATWG URL: the same
// rules, written here on top of `URL`, must give byte-identical results.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const INVALID = 'invalid Quellan agents API URL';

const inputs = [
  '', '  ', 'h', 'H.Example.COM', 'h:1/agents/?q=1#f', 'https://h/x/api/', 'https://h/agents',
  'HTTPS://User:Pw@H.Example:443/Agents', 'http://h:8080/', 'http://h:80/v1/', 'https://h:443/x//',
  'https://h/a/../agents', 'https://h/a b/api', 'http://0x7f.1:8080/agents',
  'https://[0:0::1]:8443/', 'https:\\\\h\\x\\api', 'https://h/\tagents', ' wss://h/ws ', 'ws://h:81',
  'http://h/x?y=1#z', 'ftp://h/', 'mailto:x@h', 'h/agents', 'https://h:99999/', 'http://', 'https://h/%7Efoo/api',
  'https://h/agents/ws/', 'http://h:8080/x/agents/', 'https://h/agents/agents',
];

function probe(lines) {
  const bin = path.join(process.env.VRELL_BIN_DIR, 'sdk_url_probe');
  const run = spawnSync(bin, { input: lines.map((l) => JSON.stringify(l)).join('\n') + '\n', encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const [hosts, ...rest] = run.stdout.trim().split('\n').map((l) => JSON.parse(l));
  return { hosts, results: rest };
}

function parse(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

function rules(hosts) {
  const prodBase = `https://${hosts.production_api}/agents`;
  const devBase = `https://${hosts.development_api}/agents`;
  const prodWs = `wss://${hosts.production_agents}/ws`;
  const devWs = `wss://${hosts.development_agents}/ws`;
  const secondDev = new Set(hosts.second_development_api);
  const stripSlashes = (p) => p.replace(/\/+$/, '');

  function agentsBase(text, explicit) {
    let t = text.trim();
    if (!t) return prodBase;
    if (!t.includes('://')) t = 'https://' + t;
    const u = parse(t);
    if (!u || (u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return INVALID;
    const netloc = u.host;
    let p = stripSlashes(u.pathname);
    if (!p.endsWith('/agents')) {
      const api = p.endsWith('/api');
      if (explicit) {
        if (api) p = p.slice(0, -4);
        p += '/agents';
      } else if (api) {
        if (netloc === hosts.production_agents) return prodBase;
        if (netloc === hosts.development_agents) return devBase;
        p = p.slice(0, -4) + '/agents';
      } else {
        if ([hosts.production_agents, hosts.production_api, hosts.second_production_api].includes(netloc)) return prodBase;
        if ([hosts.development_agents, hosts.development_api].includes(netloc) || secondDev.has(netloc)) return devBase;
        p += '/agents';
      }
    }
    u.pathname = p;
    u.search = '';
    u.hash = '';
    return u.href;
  }

  function wsUrl(text) {
    const t = text.trim();
    if (!t) return INVALID;
    const u = parse(t);
    if (!u) return INVALID;
    const scheme = { 'ws:': 'ws', 'wss:': 'wss', 'http:': 'ws', 'https:': 'wss' }[u.protocol];
    if (!scheme) return INVALID;
    // WHATWG allows switching between special schemes through the protocol setter.
    u.protocol = scheme;
    let p = stripSlashes(u.pathname);
    if (!p.endsWith('/ws')) p += '/ws';
    u.pathname = p;
    u.search = '';
    u.hash = '';
    return u.href;
  }

  function defaultWs(text) {
    const base = new URL(text);
    if (base.pathname === '/agents') {
      if ([hosts.production_api, hosts.second_production_api].includes(base.host)) return prodWs;
      if (base.host === hosts.development_api || secondDev.has(base.host)) return devWs;
    }
    let p = stripSlashes(base.pathname);
    if (p.endsWith('/agents')) p = p.slice(0, -7);
    base.pathname = p;
    return wsUrl(base.href);
  }

  return { agentsBase, wsUrl, defaultWs };
}

test('URL normalisation matches WHATWG URL', () => {
  const first = probe(['']);
  const { hosts } = first;
  const known = [
    hosts.production_api, `${hosts.production_api}:8443`, `http://${hosts.production_api}:80/api`,
    `https://${hosts.production_agents}/v1`, `https://${hosts.production_agents}/api`,
    `https://${hosts.development_agents.toUpperCase()}/api/`, `https://${hosts.second_production_api}/agents`,
    `https://${hosts.second_development_api[0]}/agents`, `https://${hosts.development_api}/agents`,
  ];
  const all = [...inputs, ...known];
  const { results } = probe(all);
  assert.equal(results.length, all.length);
  const { agentsBase, wsUrl, defaultWs } = rules(hosts);
  for (const r of results) {
    assert.equal(r.explicit, agentsBase(r.input, true), `explicit ${JSON.stringify(r.input)}`);
    assert.equal(r.derived, agentsBase(r.input, false), `derived ${JSON.stringify(r.input)}`);
    assert.equal(r.ws, wsUrl(r.input), `ws ${JSON.stringify(r.input)}`);
    if (r.default_ws !== undefined) assert.equal(r.default_ws, defaultWs(r.input), `default ws ${JSON.stringify(r.input)}`);
    // Every URL result is already in WHATWG form.
    for (const v of [r.explicit, r.derived, r.ws]) if (v !== INVALID) assert.equal(new URL(v).href, v);
  }
});

test('international domain names match WHATWG URL', () => {
  const { hosts, results } = probe(['https://bücher.example/x', 'https://ＢÜＣＨＥＲ．example/api', 'https://💩.example/agents/']);
  const { agentsBase } = rules(hosts);
  for (const r of results) assert.equal(r.explicit, agentsBase(r.input, true), JSON.stringify(r.input));
});

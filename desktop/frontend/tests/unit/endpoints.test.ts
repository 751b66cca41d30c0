// URL derivation for every role, checked against expected texts and Node's URL.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import * as hosts from '../../src/config/hosts';
import { acpWsUrl, agentsBase, agentsWsBase, apiRoot, consolePage, logsWsRoot, serviceBase, tier } from '../../src/api/endpoints';

const cases: Array<[string, string, string, string, string, string, string]> = [
  // api_base, agents, api root, ws base, acp, logs root, runners base
  ['', 'https://api.quellan.com/agents', 'https://api.quellan.com', 'wss://agents.quellan.com/ws', 'wss://agents.quellan.com/ws/acp', 'wss://api.quellan.com/ws', 'https://api.quellan.com/runners'],
  ['https://api.quellan.com', 'https://api.quellan.com/agents', 'https://api.quellan.com', 'wss://agents.quellan.com/ws', 'wss://agents.quellan.com/ws/acp', 'wss://api.quellan.com/ws', 'https://api.quellan.com/runners'],
  ['https://api.dev.quellan.com/v1', 'https://api.dev.quellan.com/agents', 'https://api.dev.quellan.com', 'wss://agents.dev.quellan.com/ws', 'wss://agents.dev.quellan.com/ws/acp', 'wss://api.dev.quellan.com/ws', 'https://api.dev.quellan.com/v1/agents'.replace('/agents', '/runners')],
  ['https://agents.quellan.com/api', 'https://api.quellan.com/agents', 'https://api.quellan.com', 'wss://agents.quellan.com/ws', 'wss://agents.quellan.com/ws/acp', 'wss://api.quellan.com/ws', 'https://agents.quellan.com/runners'],
  ['https://example/api', 'https://example/agents', 'https://example', 'wss://example/ws', 'wss://example/ws/acp', 'wss://example/ws', 'https://example/runners'],
  ['example', 'https://example/agents', 'https://example', 'wss://example/ws', 'wss://example/ws/acp', 'wss://example/ws', 'https://example/runners'],
  ['http://127.0.0.1:8080/api', 'http://127.0.0.1:8080/agents', 'http://127.0.0.1:8080', 'ws://127.0.0.1:8080/ws', 'ws://127.0.0.1:8080/ws/acp', 'ws://127.0.0.1:8080/ws', 'http://127.0.0.1:8080/runners'],
  ['https://example/custom/agents/', 'https://example/custom/agents', 'https://example/custom', 'wss://example/custom/ws', 'wss://example/custom/ws/acp', 'wss://example/custom/ws', 'https://example/custom/runners'],
  ['https://example/ws', 'https://example/ws/agents', 'https://example/ws', 'wss://example/ws', 'wss://example/ws/acp', 'wss://example/ws/ws', 'https://example/ws/runners'],
  ['https://example/base?x=1#f', 'https://example/base/agents', 'https://example/base', 'wss://example/base/ws', 'wss://example/base/ws/acp', 'wss://example/base/ws', 'https://example/base/runners'],
];

describe('URL derivation', () => {
  it.each(cases)('%s', (base, agents, root, ws, acp, logs, runners) => {
    const a = agentsBase(base);
    expect(a).toBe(agents);
    expect(apiRoot(a)).toBe(root);
    expect(agentsWsBase(a)).toBe(ws);
    expect(acpWsUrl(a)).toBe(acp);
    expect(logsWsRoot(a)).toBe(logs);
    expect(serviceBase(base, 'runners')).toBe(runners);
    for (const url of [a, root, ws, acp, logs, runners]) {
      const parsed = new URL(url);
      expect(parsed.href.replace(/\/$/, '')).toBe(url);
      expect(parsed.search).toBe('');
    }
  });

  it('force form keeps any host and ends in /agents', () => {
    expect(agentsBase('https://api.quellan.com/v2', true)).toBe('https://api.quellan.com/v2/agents');
    expect(agentsBase('https://example/api', true)).toBe('https://example/agents');
    expect(serviceBase('https://example/workspaces', 'workspaces')).toBe('https://example/workspaces');
    expect(serviceBase('https://example/api', 'routines')).toBe('https://example/routines');
  });

  it('tiers', () => {
    expect(tier('https://api.quellan.com/agents')).toBe('prod');
    expect(tier('https://api.staging.vrell.app/agents')).toBe('dev');
    expect(tier('https://agents.quellan.com/agents')).toBe('custom');
    expect(tier('https://api.quellan.com/x/agents')).toBe('custom');
  });

  it('console pages', () => {
    expect(consolePage('https://api.quellan.com', '/app-login')).toBe('https://console.quellan.com/app-login');
    expect(consolePage('http://127.0.0.1:9/api?q#f', '/keys')).toBe('http://127.0.0.1:9/keys');
    expect(consolePage('', '/app-login')).toBe('https://console.quellan.com/app-login');
  });

  it('hosts equal the SDK configuration', () => {
    const header = readFileSync(fileURLToPath(new URL('../../../../sdk/config/config.hpp', import.meta.url)), 'utf8');
    const value = (name: string) => new RegExp(`${name} = "([^"]+)"`).exec(header)?.[1];
    expect(hosts.PRODUCTION_API_HOST).toBe(value('kProductionApiHost'));
    expect(hosts.DEVELOPMENT_API_HOST).toBe(value('kDevelopmentApiHost'));
    expect(hosts.PRODUCTION_AGENTS_HOST).toBe(value('kProductionAgentsHost'));
    expect(hosts.DEVELOPMENT_AGENTS_HOST).toBe(value('kDevelopmentAgentsHost'));
    expect(hosts.SECOND_PRODUCTION_API_HOST).toBe(value('kSecondProductionApiHost'));
    const second = /kSecondDevelopmentApiHosts\[\] = \{([^}]*)\}/.exec(header)![1].match(/"([^"]+)"/g)!.map((s) => s.slice(1, -1));
    expect(hosts.SECOND_DEVELOPMENT_API_HOSTS).toEqual(second);
  });
});

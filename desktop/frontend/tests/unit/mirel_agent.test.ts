// Mirel for one agent: the card's view, turning it off (disabling, restored launch settings,
// finish), refusals before any change, the account check between steps, and the start check.
import { describe, expect, it } from 'vitest';
import { BackendClient } from '../../src/api/client';
import { mapAgent, type AgentSummary } from '../../src/api/agents';
import { DISABLE_CHANGED, mirelPending, readAgentView, setMirel, startCheckFor, type MirelCalls } from '../../src/mirel/agent';
import { MIREL_TEXT, mirelWork } from '../../src/mirel/rules';

const original = { command: ['/bin/agent'], env: { KEEP: '1' }, secrets: {} };
const applied = { command: ['/usr/local/bin/vrell-acp'], routes: {}, restart: false, env: { KEEP: '1', MIREL_RELAY_URL: 'wss://r' }, secrets: { MIREL_PRIVATE_KEY: 'nsec' } };

function world(over: { binding?: unknown; launch?: unknown; state?: string; failOn?: string; onDispatch?: (kind: string) => void } = {}) {
  const log: string[] = [];
  const patches: unknown[] = [];
  const agentRecord = {
    id: 'a1', name: 'Ada', state: over.state ?? 'STOPPED', runtime: 'opencode', size: 'medium', user_id: 'u1',
    launch_config: over.launch ?? applied, meta: { integrations: { mirel: { enabled: true } } },
  };
  const fetchImpl = (async (url: string, init?: RequestInit) => {
    log.push(`${init?.method ?? 'GET'} ${new URL(url).pathname}`);
    if (init?.method === 'PATCH') patches.push(JSON.parse(String(init.body)));
    return new Response(JSON.stringify(agentRecord), { status: 200, headers: { 'content-type': 'application/json' } });
  }) as unknown as typeof fetch;
  const client = new BackendClient({ token: 't', api_base: 'http://127.0.0.1:9/api' } as never, fetchImpl);
  const calls: MirelCalls = {
    desktop: true,
    async dispatch<T>(action: Record<string, unknown>): Promise<T> {
      const kind = String(action.kind);
      log.push(kind);
      over.onDispatch?.(kind);
      if (kind === over.failOn) throw new Error('keychain-locked');
      if (kind === 'status') return { status: 'ready', public_key: 'pk' } as T;
      if (kind === 'begin') return 'ticket' as T;
      if (kind === 'agent') return (over.binding === undefined ? { owner_public_key: 'pk', relay: 'wss://r', original, applied } : over.binding) as T;
      return null as T;
    },
  };
  return { log, patches, client, calls, agent: mapAgent(agentRecord) as AgentSummary };
}

describe('Mirel for one agent', () => {
  it('disabling: disabling, the original settings restored with the flag off, finish', async () => {
    const w = world();
    const out = await setMirel(w.client, w.calls, w.agent, { enable: false, relay: 'wss://r' }, () => w.client);
    expect('agent' in out).toBe(true);
    expect(w.log.slice(w.log.indexOf('disabling'))).toEqual(['disabling', 'PATCH /agents/deployments/a1', 'finish', 'GET /agents/deployments/a1']);
    expect(w.patches).toEqual([{ launch_config: { ...original, env: { KEEP: '1' }, secrets: {} }, integrations: { mirel: { enabled: false } } }]);
  });

  it.each([
    ['a running agent', { state: 'RUNNING' }, false, MIREL_TEXT.stopFirst],
    ['no local record', { binding: null }, false, MIREL_TEXT.noRecord],
    ['a Mirel-owned setting changed', { launch: { ...applied, env: { ...applied.env, MIREL_RELAY_URL: 'wss://other' } } }, false, DISABLE_CHANGED],
    ['enabling a relay that is not supported', {}, true, MIREL_TEXT.relay],
  ] as const)('refused before any change: %s', async (_n, over, enable, text) => {
    const w = world(over as never);
    const out = await setMirel(w.client, w.calls, w.agent, { enable, relay: 'wss://r' }, () => w.client);
    expect(out).toEqual({ error: text });
    expect(w.log.filter((l) => ['prepare', 'disabling', 'applied', 'finish'].includes(l) || l.startsWith('PATCH'))).toEqual([]);
  });

  it('a failing step is replaced by the incomplete text and leaves the agent pending', async () => {
    const w = world({ failOn: 'finish' });
    mirelPending.delete('a1');
    expect(await setMirel(w.client, w.calls, w.agent, { enable: false, relay: 'wss://r' }, () => w.client)).toEqual({ error: MIREL_TEXT.incomplete });
    expect(mirelPending.has('a1')).toBe(true);
    expect(await startCheckFor(() => w.client, w.calls)(w.agent)).toBe('Finish Mirel setup in this agent’s Integrations before starting.');
    mirelPending.delete('a1');
    expect(await startCheckFor(() => w.client, w.calls)(w.agent)).toBe('allowed');
  });

  it('an owner removal between steps ends the setup with the account text, unchanged', async () => {
    const w = world({ onDispatch: (kind) => { if (kind === 'disabling') mirelWork.removals++; } });
    expect(await setMirel(w.client, w.calls, w.agent, { enable: false, relay: 'wss://r' }, () => w.client)).toEqual({ error: MIREL_TEXT.changed });
    expect(w.log).not.toContain('finish');
    mirelPending.delete('a1');
  });

  it.each([
    ['on, stopped', {}, 'On for this agent.'],
    ['running', { state: 'RUNNING' }, 'Read-only while running'],
    ['pending binding', { binding: { owner_public_key: 'pk', pending: true } }, 'Setup incomplete.'],
    ['another owner key', { binding: { owner_public_key: 'other' } }, 'Different owner identity.'],
    ['on elsewhere', { binding: null }, 'Use the desktop that configured this agent.'],
  ] as const)('card line: %s', async (_n, over, line) => {
    const w = world(over as never);
    expect((await readAgentView(w.client, w.calls, w.agent, () => w.client)).line).toBe(line);
  });

  it('the browser shows "Desktop app only."', async () => {
    const w = world();
    expect((await readAgentView(w.client, { ...w.calls, desktop: false }, w.agent, () => w.client)).line).toBe('Desktop app only.');
  });
});

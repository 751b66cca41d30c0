// The start check of Mirel agents, as the lifecycle controller calls it.
import { describe, expect, it } from 'vitest';
import type { AgentSummary } from '../../src/api/agents';
import { mirelStartCheck, type StartCheckDeps } from '../../src/mirel/start_check';

const agent = (mirel: boolean) => ({ id: 'a1', name: 'A', state: 'STOPPED', meta: mirel ? { integrations: { mirel: { enabled: true } } } : null }) as unknown as AgentSummary;
const deps = (status: string, view: unknown, over: Partial<StartCheckDeps> = {}): StartCheckDeps => ({
  desktop: true,
  dispatch: async (a) => (a.kind === 'status' ? { status } : view) as never,
  scoped: async () => ({ ticket: 't', scope: 's' }),
  pending: () => false,
  ...over,
});

describe('Mirel start check', () => {
  it.each([
    ['an agent without Mirel', agent(false), deps('locked-key', null), 'allowed'],
    ['ready with a binding', agent(true), deps('ready', { binding: { relay: 'wss://r' } }), 'allowed'],
    ['the browser', agent(true), deps('ready', {}, { desktop: false }), 'Start Mirel agents from the desktop app.'],
    ['a locked identity', agent(true), deps('locked-key', { binding: {} }), 'Unlock or configure the Mirel owner identity in Settings before starting.'],
    ['no local record', agent(true), deps('ready', null), 'This desktop has no Mirel launch recovery record. Manage this agent from its original desktop.'],
    ['a pending setup', agent(true), deps('ready', { binding: {}, pending: true }), 'Finish Mirel setup in this agent’s Integrations before starting.'],
    ['a failing status read', agent(true), deps('ready', { binding: {} }, { dispatch: async (a) => { if (a.kind === 'status') throw new Error('x'); return { binding: {} } as never; } }),
      'Unlock or configure the Mirel owner identity in Settings before starting.'],
  ])('%s', async (_n, a, d, verdict) => expect(await mirelStartCheck(a, d)).toBe(verdict));
});

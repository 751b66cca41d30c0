// "Start something": the schedule line of a task, the offered agents, the placeholder, and the
// draft handed to a new session.
import { describe, expect, it } from 'vitest';
import type { AgentSummary } from '../../src/api/agents';
import { agentJobs, offeredAgents, scheduleText, sessionHint, startSession, takeDraft, taskPlaceholder, type Job } from '../../src/start/start_something';
import type { BackendClient } from '../../src/api/client';

const store = () => {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
};

describe('start something', () => {
  // The sentences of the scheduled jobs everywhere else: 12-hour times, monthly and annual days.
  it.each([
    [{ cron: '0 9 * * *' }, 'Every day at 9:00 AM UTC'],
    [{ cron: '30 7 * * 1-5' }, 'Weekdays at 7:30 AM UTC'],
    [{ cron: '15 18 * * 5' }, 'Fridays at 6:15 PM UTC'],
    [{ cron: '0 9 1 * *' }, 'Monthly on the 1st at 9:00 AM UTC'],
    [{ cron: '0 0 22 3 *' }, 'March 22nd at 12:00 AM UTC'],
    [{ cron: '5 * * * *' }, 'Hourly at :05 UTC'],
    [{ cron: '*/5 * * * *' }, '*/5 * * * * UTC'],
    [{ run_at: '2026-03-04T15:06:00Z' }, 'Once on 2026-03-04 at 3:06 PM UTC'],
    [{ cron: '0 9 * * *', enabled: false }, 'Paused'],
  ] as Array<[Partial<Job>, string]>)('schedule %j', (job, text) => expect(scheduleText({ id: 'j', agent_id: 'a', prompt: 'p', enabled: true, ...job })).toBe(text));

  it.each([
    ['an array', [{ id: 'j1', agent_id: 'a', prompt: 'p1', enabled: true }, { id: 'j2', agent_id: 'a', prompt: ' ', enabled: true }], ['j1']],
    ['{routines}', { routines: [{ id: 'j1', agent_id: 'a', prompt: 'p1', enabled: true }, { id: 'j3', agent_id: 'b', prompt: 'p3', enabled: true }] }, ['j1']],
    ['{items}', { items: [{ id: 'j1', agent_id: 'a', prompt: 'p1', enabled: true }] }, 'Routines response must be an array.'],
  ] as Array<[string, unknown, string[] | string]>)('reads the jobs of %s', async (_name, body, expected) => {
    const asked: string[] = [];
    const fetchImpl = (async (url: string) => {
      asked.push(url);
      return new Response(JSON.stringify(body), { status: 200 });
    }) as unknown as typeof fetch;
    const original = globalThis.fetch;
    globalThis.fetch = fetchImpl;
    try {
      const client = { credentials: { api_base: 'https://api.example.test', token: 't' } } as unknown as BackendClient;
      const read = agentJobs(client, 'a').then((l) => l.map((j) => j.id), (e: Error) => e.message);
      expect(await read).toEqual(expected);
      expect(asked[0]).toBe('https://api.example.test/routines?agent_id=a');
    } finally {
      globalThis.fetch = original;
    }
  });

  it('offers live agents, names the chosen one, and hands its draft over once', () => {
    const roster = [
      { id: 'a', name: 'Ada', state: 'RUNNING' }, { id: 'b', name: 'Bo', state: 'ARCHIVED' }, { id: 'c', name: 'Cy', state: 'DELETED' },
      { id: 'd', name: 'Di', state: 'STOPPED', archived_at: '2026-01-01' },
    ] as unknown as AgentSummary[];
    expect(offeredAgents(roster).map((a) => a.id)).toEqual(['a']);
    expect([taskPlaceholder(null), taskPlaceholder({ name: 'Ada' }), sessionHint({ name: 'Ada' })]).toEqual([
      'Describe a task…', 'Give Ada a task…', 'New session with Ada · existing connections, skills, and memory included',
    ]);
    const local = store();
    const session = store();
    local.setItem('acp-session:a', 's-old');
    startSession('a', 'write the report', local, session);
    expect(local.getItem('acp-session:a')).toBeNull();
    expect([takeDraft('a', session), takeDraft('a', session)]).toEqual(['write the report', '']);
  });
});

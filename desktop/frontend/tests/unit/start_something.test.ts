// "Start something": the schedule line of a task, the offered agents, the placeholder, and the
// draft handed to a new session.
import { describe, expect, it } from 'vitest';
import type { AgentSummary } from '../../src/api/agents';
import { offeredAgents, scheduleText, sessionHint, startSession, takeDraft, taskPlaceholder, type Job } from '../../src/start/start_something';

const store = () => {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
};

describe('start something', () => {
  it.each([
    [{ cron: '0 9 * * *' }, 'Every day at 09:00 UTC'],
    [{ cron: '30 7 * * 1-5' }, 'Weekdays at 07:30 UTC'],
    [{ cron: '15 18 * * 5' }, 'Fridays at 18:15 UTC'],
    [{ cron: '0 9 1 * *' }, 'Custom schedule: 0 9 1 * * UTC'],
    [{ cron: '*/5 * * * *' }, 'Custom schedule: */5 * * * * UTC'],
    [{ run_at: '2026-03-04T05:06:00Z' }, 'Once on 2026-03-04 at 05:06 UTC'],
    [{ cron: '0 9 * * *', enabled: false }, 'Paused'],
  ] as Array<[Partial<Job>, string]>)('schedule %j', (job, text) => expect(scheduleText({ id: 'j', prompt: 'p', ...job })).toBe(text));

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

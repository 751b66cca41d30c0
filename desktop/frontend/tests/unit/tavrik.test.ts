// The chief-of-staff home rules: the roster's Tavrik, one first-agent flow at a time, the session
// check, resuming a stored prompt, and the home texts.
import { describe, expect, it } from 'vitest';
import type { AgentSummary } from '../../src/api/agents';
import { checkSession, FirstAgentFlows, FLOW_TEXT, homeTexts, previousSessionsLabel, resumeCandidate, rosterTavrik, TAVRIK } from '../../src/start/tavrik';

const agent = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id, state: 'RUNNING', ...extra }) as unknown as AgentSummary;

describe('chief of staff', () => {
  it.each([
    [[agent('a'), agent('t', { slot_type: 'tavrik' })], 't'],
    [[agent('t1', { slot_type: 'tavrik', state: 'ARCHIVED' }), agent('t2', { slot_type: 'tavrik' })], 't2'],
    [[agent('t1', { slot_type: 'tavrik', workspace_gone: true })], null],
    [[agent('a')], null],
  ])('roster Tavrik %#', (roster, id) => expect(rosterTavrik(roster)?.id ?? null).toBe(id));

  it('one flow at a time: the same kind joins, the other kind is refused', async () => {
    const flows = new FirstAgentFlows();
    let runs = 0;
    let finish!: () => void;
    const body = () => {
      runs++;
      return new Promise<void>((r) => (finish = r));
    };
    const first = flows.launch(true, null, body);
    const second = flows.launch(true, null, body);
    await expect(flows.launch(false, 'I want x', body)).rejects.toThrow(FLOW_TEXT.otherFlow);
    expect(runs).toBe(1);
    finish();
    await Promise.all([first, second]);
    expect(flows.current).toBeNull();
    await flows.launch(false, 'I want x', async () => { runs++; });
    expect(runs).toBe(2);
  });

  it('session changes, resumption and texts', () => {
    expect(() => checkSession(1, 2)).toThrow(FLOW_TEXT.sessionChanged);
    expect(() => checkSession(2, 2)).not.toThrow();
    const store = new Map([['quellan-first-run:t', TAVRIK.launchPrompt], ['quellan-first-run:b', 'I want a report']]);
    const storage = { getItem: (k: string) => store.get(k) ?? null };
    expect(resumeCandidate([agent('t'), agent('a'), agent('b')], storage, new Set())?.agent.id).toBe('b');
    expect(resumeCandidate([agent('b')], storage, new Set(['b']))).toBeNull();
    expect([previousSessionsLabel(1), previousSessionsLabel(3)]).toEqual(['1 previous session', '3 previous sessions']);
    expect(homeTexts('Tavrik', true).hint).toBe('Only you and Tavrik see this chat.');
    expect(homeTexts('Ada', false)).toEqual({ heading: 'What should Ada do?', box: 'Give Ada a task…', hint: 'Starts a new session with existing connections, skills, and memory.' });
  });
});

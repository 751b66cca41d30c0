// The chief-of-staff home and the single first-agent flow: Tavrik's constants, which roster entry
// is Tavrik, the one flow at a time (joined or refused), the stored prompts a reload resumes, and
// the home's small texts.
import type { AgentSummary } from '../api/agents';
import { firstRunKey, TAVRIK_LAUNCH_PROMPT } from '../create/first_run';

export const TAVRIK = {
  name: 'Tavrik',
  intro: "Hi, I'm Tavrik, your chief of staff. I keep track of work across your rooms and agents, catch you up, and flag what needs you.",
  chips: [
    ['Create my first agent', 'Tavrik, help me create my first agent'],
    ['Connect my email', 'Tavrik, help me connect my email'],
    ['Start a room', 'Tavrik, help me start a room'],
    ['Catch me up', 'Tavrik, catch me up on everything'],
  ] as Array<[string, string]>,
  launchPrompt: TAVRIK_LAUNCH_PROMPT,
} as const;

export const FLOW_TEXT = {
  otherFlow: 'Finish or retry the current first-agent setup before starting a different flow.',
  sessionChanged: 'The Tavrik launch session has changed.',
  notReserved: 'The Tavrik launch did not return a reserved Tavrik agent.',
  workspaceGone: 'The Tavrik launch returned another agent whose workspace is gone.',
  launchFailed: 'Could not launch Tavrik.',
  createFailed: 'Could not create the agent.',
} as const;

type Entry = AgentSummary & { slot_type?: string | null; workspace_gone?: boolean; archived_at?: string | null; deleted_at?: string | null };

/** The roster's Tavrik: the first `tavrik` slot agent neither archived nor deleted whose workspace is there. */
export function rosterTavrik(roster: AgentSummary[]): AgentSummary | null {
  return (roster as Entry[]).find((a) => a.slot_type === 'tavrik' && a.state !== 'ARCHIVED' && a.state !== 'DELETED'
    && !a.archived_at && !a.deleted_at && !a.workspace_gone && a.state !== 'NO_NAMESPACE') ?? null;
}

export interface Flow { agentId: string | null; prompt: string | null; tavrik: boolean; run: Promise<unknown> }

/** Exactly one first-agent flow at a time; a flow of the same kind is joined, the other kind refused. */
export class FirstAgentFlows {
  current: Flow | null = null;

  launch(tavrik: boolean, prompt: string | null, body: (flow: Flow) => Promise<unknown>): Promise<unknown> {
    if (this.current) {
      if (this.current.tavrik === tavrik) return this.current.run;
      return Promise.reject(new Error(FLOW_TEXT.otherFlow));
    }
    const flow: Flow = { agentId: null, prompt, tavrik, run: Promise.resolve() };
    flow.run = body(flow).finally(() => {
      if (this.current === flow) this.current = null;
    });
    this.current = flow;
    return flow.run;
  }
}

/** Throws the session-changed failure when the app session is no longer the one the flow began in. */
export function checkSession(began: number, now: number): void {
  if (began !== now) throw new Error(FLOW_TEXT.sessionChanged);
}

/** After the roster loads: the first agent with a stored first-run prompt other than Tavrik's launch prompt. */
export function resumeCandidate(roster: AgentSummary[], storage: Pick<Storage, 'getItem'>, resumed: Set<string>): { agent: AgentSummary; prompt: string } | null {
  for (const agent of roster) {
    if (resumed.has(agent.id)) continue;
    const prompt = storage.getItem(firstRunKey(agent.id));
    if (prompt && prompt !== TAVRIK.launchPrompt) return { agent, prompt };
  }
  return null;
}

export const previousSessionsLabel = (n: number) => `${n} previous session${n === 1 ? '' : 's'}`;
export const DESCRIBE_LIMIT = 600;
export const DESCRIBE_SUGGESTIONS: Array<[string, string]> = [
  ['An inbox triage agent', 'I want an inbox triage agent'],
  ['A lead follow-up agent', 'I want an agent to follow up with new leads'],
  ['A weekly reporting agent', 'I want an agent to prepare my weekly report'],
];

export function homeTexts(name: string, tavrik: boolean) {
  return tavrik
    ? { heading: null, box: `Message ${name}…`, hint: `Only you and ${name} see this chat.` }
    : { heading: `What should ${name} do?`, box: `Give ${name} a task…`, hint: 'Starts a new session with existing connections, skills, and memory.' };
}

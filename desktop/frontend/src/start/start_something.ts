// "Start something": the agents it offers, the task field's placeholder, an agent's ready-to-run
// tasks (its scheduled jobs, read and worded as everywhere else) and the hand-over of the draft to
// a new session of the chosen agent.
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { listRoutines, routinesHttp } from '../routines/api';
import { routineSentence, type Routine } from '../routines/rules';

export const START_TEXT = {
  title: 'What do you want to do?',
  task: 'Describe a task…',
  existing: 'Use an existing agent',
  all: 'Choose from all agents',
  create: 'Create a new agent instead',
  loading: 'Loading tasks…',
  noTasks: 'No ready-to-run tasks yet.',
  fill: 'Select to fill your draft',
  chooseAgent: 'Choose an agent to start this session. Your draft is saved right where you left it.',
} as const;

export const taskPlaceholder = (agent: { name: string } | null) => (agent ? `Give ${agent.name} a task…` : START_TEXT.task);
export const sessionHint = (agent: { name: string }) => `New session with ${agent.name} · existing connections, skills, and memory included`;

/** Archived and deleted agents are not offered. */
export const offeredAgents = (roster: AgentSummary[]) => roster.filter((a) => a.state !== 'ARCHIVED' && a.state !== 'DELETED'
  && !(a as { archived_at?: unknown }).archived_at && !(a as { deleted_at?: unknown }).deleted_at);

/** A ready-to-run task: a scheduled job of the agent that has a prompt. */
export type Job = Routine;

/** A job's schedule as its list line: the sentence followed by " UTC", or "Paused". */
export const scheduleText = (job: Job): string => routineSentence(job);

/** An agent's jobs through the one routines reader; only those with a prompt can fill a draft. */
export async function agentJobs(client: BackendClient, agentId: string, signal?: AbortSignal): Promise<Job[]> {
  const list = await listRoutines(routinesHttp(client.credentials), agentId, signal);
  return list.filter((j) => j && typeof j.prompt === 'string' && j.prompt.trim() && (j.agent_id === undefined || j.agent_id === agentId));
}

export const draftKey = (agentId: string) => `quellan-draft:${agentId}`;

/** Hands the draft to a new session of the agent: its stored session is let go, the draft kept until the view takes it. */
export function startSession(agentId: string, draft: string, local: Pick<Storage, 'removeItem'> = localStorage, session: Pick<Storage, 'setItem'> = sessionStorage) {
  local.removeItem(`acp-session:${agentId}`);
  session.setItem(draftKey(agentId), draft);
}

/** The draft handed to this agent's conversation, taken once. */
export function takeDraft(agentId: string, session: Pick<Storage, 'getItem' | 'removeItem'> = sessionStorage): string {
  const draft = session.getItem(draftKey(agentId)) ?? '';
  if (draft) session.removeItem(draftKey(agentId));
  return draft;
}

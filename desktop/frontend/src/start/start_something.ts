// "Start something": the agents it offers, the task field's placeholder, an agent's ready-to-run
// tasks (the routines base) with their schedule in UTC, and the hand-over of the draft to a new
// session of the chosen agent.
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { serviceBase } from '../api/endpoints';
import { HttpClient } from '../api/http';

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

export interface Job { id: string; name?: string | null; prompt: string; cron?: string | null; run_at?: string | null; enabled?: boolean }

const pad = (n: number) => String(n).padStart(2, '0');
const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

/** A job's schedule as a sentence in UTC, or "Paused" for a disabled job. */
export function scheduleText(job: Job): string {
  if (job.enabled === false) return 'Paused';
  if (job.run_at) {
    const t = new Date(job.run_at);
    if (!Number.isNaN(t.getTime())) return `Once on ${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())} at ${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())} UTC`;
  }
  const cron = (job.cron ?? '').trim();
  const f = cron.split(/\s+/);
  if (f.length === 5 && /^\d+$/.test(f[0]) && /^\d+$/.test(f[1]) && Number(f[0]) < 60 && Number(f[1]) < 24) {
    const at = `${pad(Number(f[1]))}:${pad(Number(f[0]))}`;
    const [, , dom, month, dow] = f;
    if (dom === '*' && month === '*' && dow === '*') return `Every day at ${at} UTC`;
    if (dom === '*' && month === '*' && dow === '1-5') return `Weekdays at ${at} UTC`;
    if (dom === '*' && month === '*' && /^[0-6]$/.test(dow)) return `${DAY_NAMES[Number(dow)]}s at ${at} UTC`;
  }
  return cron ? `Custom schedule: ${cron} UTC` : 'Once — pick a date UTC';
}

/** An agent's jobs (the routines base, `agent_id`); only those with a prompt can fill a draft. */
export async function agentJobs(client: BackendClient, agentId: string, signal?: AbortSignal): Promise<Job[]> {
  const http = new HttpClient(serviceBase(client.credentials.api_base, 'routines'), client.credentials.token);
  const body = await http.request<unknown>({ path: '', query: { agent_id: agentId }, signal });
  const list = Array.isArray(body) ? body : ((body as { items?: unknown[] } | null)?.items ?? []);
  return (list as Job[]).filter((j) => j && typeof j.prompt === 'string' && j.prompt.trim() && (!('agent_id' in j) || (j as { agent_id?: unknown }).agent_id === agentId));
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

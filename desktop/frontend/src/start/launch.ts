// Launching Tavrik and the described first agent: the reserved agent created or fetched (a gone
// workspace deleted and reserved again, a saved reservation materialised), its prompt stored, the
// agent selected, started and awaited; every step re-checks the app session it began in. Also the
// start wait and the issue a failed flow raises.
import type { Issue } from '../api/classify';
import { checkTavrikMaterialised, parseTavrikLaunch } from '../rules/creation';
import { firstRunKey } from '../create/first_run';
import { FLOW_TEXT, TAVRIK } from './tavrik';
import { AGENT_DELETED, SLOW_START, START_WAIT_MS, provisioningRefusal } from '../agent/start_wait';

export { START_WAIT_MS, SLOW_START, AGENT_DELETED } from '../agent/start_wait';
export const POLL_MS = 5_000;

type Agent = Record<string, unknown>;
const stateOf = (a: Agent) => String(a.state ?? '').toUpperCase();
const gone = (a: Agent) => stateOf(a) === 'NO_NAMESPACE' || a.workspace_gone === true;

export interface WaitDeps {
  getAgent(id: string): Promise<Agent>;
  sleep(ms: number): Promise<void>;
  now(): number;
  still(): void;
}

/** Polls until the agent is in one of `states`; an error state twice in a row fails, a 404 means deleted. */
export async function waitForState(deps: WaitDeps, id: string, states: string[], limitMs: number, timeoutText?: string): Promise<Agent> {
  const end = deps.now() + limitMs;
  let errors = 0;
  let last = '';
  for (;;) {
    let agent: Agent;
    try {
      agent = await deps.getAgent(id);
    } catch (e) {
      if ((e as { statusCode?: number }).statusCode === 404) throw new Error(AGENT_DELETED);
      throw e;
    }
    deps.still();
    last = stateOf(agent);
    if (states.includes(last)) return agent;
    if (['FAILED', 'ARCHIVED', 'NO_NAMESPACE', 'DELETED'].includes(last)) {
      if (last === 'DELETED') throw new Error(AGENT_DELETED);
      if (++errors >= 2) throw new Error(`Agent entered ${last} while waiting for ${states.join(', ')}`);
    } else errors = 0;
    if (deps.now() >= end) throw new Error(timeoutText ?? `Timed out waiting for agent ${id} to reach ${states.join(', ')} (last=${last})`);
    await deps.sleep(POLL_MS);
    deps.still();
  }
}

export interface LaunchDeps extends WaitDeps {
  reserve(): Promise<unknown>;
  materialise(id: string): Promise<unknown>;
  /** The guarded delete of an agent whose workspace is gone (30 s). */
  deleteAgent(id: string): Promise<void>;
  canDelete: boolean;
  start(id: string): Promise<unknown>;
  select(agent: Agent): void;
  storage: Pick<Storage, 'setItem' | 'removeItem' | 'getItem'>;
  /** A reservation a timeout left `CREATING`: materialised on the next try. */
  materialiseNext: Set<string>;
}

/** The reserved agent, fetched or created; a gone workspace is deleted and reserved once more. */
async function reserveTavrik(deps: LaunchDeps): Promise<{ agent: Agent; materialise: boolean }> {
  let { created, deployment } = parseTavrikLaunch(await deps.reserve());
  deps.still();
  if (gone(deployment)) {
    if (!deps.canDelete) throw new Error(FLOW_TEXT.workspaceGone);
    await deps.deleteAgent(String(deployment.id));
    deps.still();
    ({ created, deployment } = parseTavrikLaunch(await deps.reserve()));
    deps.still();
    if (gone(deployment)) throw new Error(FLOW_TEXT.workspaceGone);
  }
  const saved = !created && stateOf(deployment) === 'STOPPED' && !deployment.stopped_at;
  return { agent: deployment, materialise: saved || deps.materialiseNext.has(String(deployment.id)) };
}

/**
 * Sends the start; a refusal because the agent's storage is still being provisioned waits once for
 * the agent to be stopped or running and, when stopped, sends it again. False when it already runs.
 */
export async function startOnce(deps: Pick<LaunchDeps, 'start' | keyof WaitDeps>, id: string): Promise<boolean> {
  try {
    await deps.start(id);
  } catch (error) {
    if (!provisioningRefusal(error)) throw error;
    deps.still();
    const settled = await waitForState(deps, id, ['STOPPED', 'RUNNING'], START_WAIT_MS, SLOW_START);
    if (stateOf(settled) === 'RUNNING') return false;
    await deps.start(id);
  }
  deps.still();
  return true;
}

/** Launches Tavrik: reserved, materialised when needed, its launch prompt stored, selected, started and awaited. */
export async function launchTavrik(deps: LaunchDeps): Promise<Agent> {
  const reserved = await reserveTavrik(deps);
  let agent = reserved.agent;
  const id = String(agent.id);
  try {
    if (reserved.materialise) {
      await deps.materialise(id);
      deps.still();
      agent = await waitForState(deps, id, ['STOPPED', 'RUNNING'], START_WAIT_MS);
      const refused = checkTavrikMaterialised(agent);
      if (refused) throw new Error(refused);
      deps.materialiseNext.delete(id);
    }
    deps.storage.setItem(firstRunKey(id), TAVRIK.launchPrompt);
    deps.select(agent);
    if (stateOf(agent) !== 'RUNNING') {
      if (await startOnce(deps, id)) agent = await waitForState(deps, id, ['RUNNING'], START_WAIT_MS, SLOW_START);
    }
    deps.storage.removeItem(firstRunKey(id));
    return agent;
  } catch (e) {
    if ((e as Error).message === SLOW_START && stateOf(agent) === 'CREATING') deps.materialiseNext.add(id);
    throw Object.assign(e as Error, { agentId: id, workspaceGone: gone(agent) });
  }
}

/** The issue a failed first-agent flow raises: "Start agent failed", with "Delete agent" when the workspace is gone. */
export function startFailedIssue(agentId: string, error: unknown, workspaceGone: boolean, now = Date.now()): Issue {
  return {
    id: `lifecycle:${agentId}`, kind: 'unknown', title: 'Start agent failed', detail: (error as Error)?.message || FLOW_TEXT.launchFailed,
    action: workspaceGone ? { label: 'Delete agent', kind: 'delete-agent', agentId } : { label: 'Retry', kind: 'retry', agentId },
    host: null, agentId, at: now,
  };
}

// Turning Mirel on for a stopped coding agent: `prepare`, the new launch configuration recorded
// with `applied`, the agent updated, three enrolments posted to the relay (15 s each, no
// redirects), then `finish`. Every step re-checks the account first; the caller shows failures
// through `failureText`.
import { mirelLaunchConfig, type LaunchConfig, type MirelPrepared } from '../rules/mirel';
import { checkEnrolment, MIREL_TEXT } from './rules';

export const ENROLMENT_TIMEOUT_MS = 15_000;

export interface Enrolment { url: string; body: string; authorization: string; delegation?: string | null; event_id: string }

export interface EnableDeps {
  dispatch<T = unknown>(action: Record<string, unknown>): Promise<T>;
  /** PATCH of the agent with the new launch configuration and the Mirel flag. */
  updateAgent(body: { launch_config: LaunchConfig; integrations: { mirel: { enabled: boolean } } }): Promise<void>;
  readAgent(): Promise<unknown>;
  /** POSTs an enrolment; answers the status and the parsed JSON body (null when not JSON). */
  post(url: string, body: string, headers: Record<string, string>, signal: AbortSignal): Promise<{ status: number; body: unknown }>;
  /** Throws "Account or backend changed. Retry Mirel setup." when the token, base or account generation moved. */
  still(): void;
  setTimeout?: typeof setTimeout;
}

export interface EnableInput {
  ticket: string;
  scope: string;
  name: string;
  relay: string;
  runtime: string;
  current: LaunchConfig;
  agentsWsBase: string;
  processExecutor: boolean;
  /** A launch configuration an earlier, unfinished setup already recorded with `applied`. */
  pendingLaunch?: LaunchConfig | null;
}

async function enrol(deps: EnableDeps, e: Enrolment): Promise<void> {
  const abort = new AbortController();
  const timer = (deps.setTimeout ?? setTimeout)(() => abort.abort(new Error('Mirel enrollment timed out')), ENROLMENT_TIMEOUT_MS);
  try {
    const headers: Record<string, string> = { 'Content-Type': 'application/json', Authorization: e.authorization };
    if (e.delegation) headers['x-auth-tag'] = e.delegation;
    const answer = await Promise.race([
      deps.post(e.url, e.body, headers, abort.signal),
      new Promise<never>((_, reject) => abort.signal.addEventListener('abort', () => reject(abort.signal.reason))),
    ]);
    const refused = checkEnrolment(answer.status, answer.body, e.event_id);
    if (refused) throw new Error(refused);
  } finally {
    clearTimeout(timer);
  }
}

export async function enableMirel(deps: EnableDeps, input: EnableInput): Promise<unknown> {
  const scoped = { ticket: input.ticket, scope: input.scope };
  deps.still();
  const prepared = await deps.dispatch<MirelPrepared>({ kind: 'prepare', name: input.name, relay: input.relay, original: input.current, ...scoped });
  deps.still();
  let launch = input.pendingLaunch ?? null;
  if (!launch) {
    launch = mirelLaunchConfig(input.current, input.runtime, prepared, input.agentsWsBase, input.processExecutor).config;
    await deps.dispatch({ kind: 'applied', launch, ...scoped });
    deps.still();
  }
  await deps.updateAgent({ launch_config: launch, integrations: { mirel: { enabled: true } } });
  deps.still();
  for (let index = 0; index < 3; index++) {
    const e = await deps.dispatch<Enrolment>({ kind: 'request', index, relay: input.relay, ...scoped });
    deps.still();
    await enrol(deps, e);
    deps.still();
  }
  await deps.dispatch({ kind: 'finish', ...scoped });
  deps.still();
  return deps.readAgent();
}

export { MIREL_TEXT };

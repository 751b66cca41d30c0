// Turning the app-managed local runner on and off: one enable at a time, re-checking the account
// after every await, polling its status while it starts.
import { inDesktop, invoke } from '../ipc/ipc';
import {
  BROWSER_TEXT, accountChangeInProgress, runnerDisableCommand, runnerRemember, setRunnerEnableCanceller,
  type RunnerStatus,
} from './commands';
import { lookupCredentials } from '../api/credentials';
import { agentsBase, agentsWsBase } from '../api/endpoints';
import { sleep } from '../api/http';

export const ENABLE_POLL_MS = 100;
export const ENABLE_LIMIT_MS = 60_000;
export const NOT_CONFIRMED = 'Runner startup is not yet confirmed. Refresh status or disable before retrying.';
const CANCELLED = 'Local runner enable was cancelled. Refresh status before trying again.';
const ACCOUNT_CHANGED = 'The signed-in account or backend changed. Enable the runner again with the current account.';

export interface EnableChoice {
  mode: 'native' | 'wsl2';
  distribution?: string;
}

let running: { abort: AbortController; done: Promise<unknown> } | null = null;

setRunnerEnableCanceller(async () => {
  const current = running;
  if (!current) return;
  current.abort.abort();
  await current.done.catch(() => {});
});

export function controlUrl(apiBase: string, token: string): string {
  const ws = agentsWsBase(agentsBase(apiBase)).replace(/\/+$/, '');
  return `${ws}/runners?token=${encodeURIComponent(token)}`;
}

class StepError extends Error {}

export async function enableLocalRunner(choice: EnableChoice): Promise<{ status: RunnerStatus; registration: Record<string, unknown> }> {
  if (!inDesktop()) throw new Error(BROWSER_TEXT.runner);
  if (accountChangeInProgress()) throw new Error('Wait for the account change to finish before enabling the runner.');
  if (running) throw new Error('Local runner enable is already in progress.');
  const abort = new AbortController();
  const flow = runEnable(choice, abort.signal);
  running = { abort, done: flow };
  try {
    return await flow;
  } finally {
    running = null;
  }
}

async function runEnable(choice: EnableChoice, signal: AbortSignal) {
  const start = await lookupCredentials();
  let step = 'read local runner status';
  const check = async () => {
    if (signal.aborted) throw new StepError(CANCELLED);
    const now = await lookupCredentials();
    if (signal.aborted) throw new StepError(CANCELLED);
    if (now.token !== start.token || now.api_base !== start.api_base) throw new StepError(ACCOUNT_CHANGED);
  };
  try {
    await check();
    const status = await invoke<RunnerStatus>('runner_status');
    runnerRemember(status);
    await check();
    if (!status.supported || !status.available) throw new StepError(status.error || 'The bundled runner is unavailable on this device.');
    if (status.enabled || ['starting', 'stopping', 'unknown'].includes(status.state)) {
      throw new StepError('Disable the existing local runner before enabling it with a new connection or distribution.');
    }
    if (!status.modes.includes(choice.mode)) throw new StepError('The selected runner mode is unavailable on this device.');
    if (choice.mode === 'wsl2' && !status.distributions.some((d) => d.name === choice.distribution)) {
      throw new StepError('Choose a discovered WSL2 distribution explicitly.');
    }
    const modeArgs: Record<string, unknown> = { mode: choice.mode };
    if (choice.mode === 'wsl2') modeArgs.distribution = choice.distribution;
    step = 'prepare the bundled runner; check the installed binary and selected distribution';
    const registration = await invoke<Record<string, unknown>>('runner_prepare', modeArgs);
    await check();
    step = 'start local runner control; refresh status before retrying';
    let result = await invoke<RunnerStatus>('runner_enable', { ...modeArgs, controlUrl: controlUrl(start.api_base, start.token) });
    runnerRemember(result);
    await check();
    const began = Date.now();
    while (result.state === 'starting') {
      if (Date.now() - began >= ENABLE_LIMIT_MS) {
        result = { ...result, error: NOT_CONFIRMED };
        break;
      }
      try {
        await sleep(ENABLE_POLL_MS, signal);
      } catch {
        throw new StepError(CANCELLED);
      }
      step = 'read local runner status';
      result = await invoke<RunnerStatus>('runner_status');
      runnerRemember(result);
      await check();
    }
    const reg = result.runner_id ? { ...registration, runner_id: result.runner_id } : registration;
    return { status: result, registration: reg };
  } catch (error) {
    if (error instanceof StepError) throw new Error(error.message);
    throw new Error(`Could not ${step}.`);
  }
}

export async function disableLocalRunner(): Promise<RunnerStatus> {
  const current = running;
  if (current) {
    current.abort.abort();
    await current.done.catch(() => {});
  }
  return runnerDisableCommand();
}

/** Cancels an enable in flight (the view that started it went away) and waits for it to settle. */
export async function cancelLocalRunnerEnable(): Promise<void> {
  const current = running;
  if (!current) return;
  current.abort.abort();
  await current.done.catch(() => {});
}

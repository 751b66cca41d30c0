// The local runner's control logs ("Runner control logs · this computer"): the `runner_logs`
// answer read as a record, its texts, and the poll that reads it again 2 s after each read ends.
import { invoke } from '../ipc/ipc';

export interface LogEntry { at: string; message: string }
export interface RunnerLogs { entries: LogEntry[]; skipped: number; limited: boolean; unavailable: string | null }

export const LOGS_POLL_MS = 2_000;
export const LOGS_READ_FAILED = 'Could not read local runner logs. Checking again automatically.';
export const LOGS_KEPT = ' Showing the last successful read.';

/** The answer as the view reads it; malformed parts read as empty. */
export function readRunnerLogs(raw: unknown): RunnerLogs {
  const r = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw as Record<string, unknown> : {};
  const entries = (Array.isArray(r.entries) ? r.entries : []).flatMap((e) => {
    const x = e && typeof e === 'object' ? e as Record<string, unknown> : {};
    return typeof x.at === 'string' && typeof x.message === 'string' ? [{ at: x.at, message: x.message }] : [];
  });
  const skipped = typeof r.skipped === 'number' && Number.isFinite(r.skipped) && r.skipped > 0 ? Math.floor(r.skipped) : 0;
  const unavailable = typeof r.unavailable === 'string' && r.unavailable.trim() ? r.unavailable : null;
  return { entries, skipped, limited: r.limited === true, unavailable };
}

/** An entry's time: `T` becomes a space and `Z` " UTC". */
export const entryTime = (at: string) => at.replace('T', ' ').replace('Z', ' UTC');

/** The notes under the entries, in order. */
export function logNotes(logs: RunnerLogs): string[] {
  const notes: string[] = [];
  if (!logs.entries.length) {
    notes.push(logs.skipped > 0 ? 'No recognized lifecycle events in the recent tail.'
      : 'No recent lifecycle events. The runner may not have written a log yet; older runner builds may not persist lifecycle logs.');
  }
  if (logs.skipped > 0) notes.push(`${logs.skipped} unrecognized or malformed records omitted.`);
  if (logs.limited) notes.push('Recent tail only; older events omitted.');
  return notes;
}

export interface LogsView { logs: RunnerLogs | null; error: string | null }

/**
 * Reads the logs now and again 2 s after each read completes, until stopped or the answer says the
 * logs are unavailable. A failed read keeps the last entries and says so.
 */
export function pollRunnerLogs(read: () => Promise<unknown>, show: (view: LogsView) => void,
  timers: { set: (f: () => void, ms: number) => unknown; clear: (t: unknown) => void } = { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t as number) }): () => void {
  let stopped = false;
  let timer: unknown = null;
  let last: RunnerLogs | null = null;
  const once = async () => {
    timer = null;
    let again = true;
    try {
      last = readRunnerLogs(await read());
      if (stopped) return;
      again = last.unavailable === null;
      show({ logs: last, error: null });
    } catch {
      if (stopped) return;
      show({ logs: last, error: LOGS_READ_FAILED + (last?.entries.length ? LOGS_KEPT : '') });
    }
    if (again && !stopped) timer = timers.set(() => void once(), LOGS_POLL_MS);
  };
  void once();
  return () => {
    stopped = true;
    if (timer !== null) timers.clear(timer);
  };
}

export const runnerLogsCommand = () => invoke<unknown>('runner_logs');

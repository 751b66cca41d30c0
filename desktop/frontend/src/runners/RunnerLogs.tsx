// The local runner's lifecycle log in the Local runner settings dialog, newest first.
import { ErrorText } from '../kit/ErrorText';
import { LoadingState } from '../kit/states';
import { useEffect, useState } from 'react';
import { entryTime, logNotes, pollRunnerLogs, runnerLogsCommand, type LogsView } from './logs';

export function RunnerLogs() {
  const [view, setView] = useState<LogsView>({ logs: null, error: null });
  useEffect(() => pollRunnerLogs(runnerLogsCommand, setView), []);
  const { logs, error } = view;
  return (
    <section aria-label="Runner control logs · this computer" data-testid="runner-logs">
      <h3>Runner control logs · this computer</h3>
      <p className="hint">Local lifecycle.log · newest first · up to 200 events / 64 KiB.</p>
      <p className="hint">Updates every 2 seconds, including while stopped. Only the app-managed local runner is included, not remote or separately installed runners. Agent output is not included.</p>
      {error && <ErrorText role="alert" text={error} />}
      {logs === null ? (!error && <LoadingState rows={2} label="Loading runner logs…" />) : logs.unavailable ? <p className="hint">{logs.unavailable}</p> : (
        <>
          {logs.entries.length > 0 && (
            <ol className="plain-list" data-testid="runner-log-entries">
              {logs.entries.map((e, i) => <li key={i}><span className="hint">{entryTime(e.at)}</span> {e.message}</li>)}
            </ol>
          )}
          {logNotes(logs).map((n) => <p key={n} className="hint">{n}</p>)}
        </>
      )}
      <p className="hint">Safe lifecycle fields only. Current log file; rotated history is not shown.</p>
    </section>
  );
}

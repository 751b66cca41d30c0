// The local runner's switch: enable (prepare, start, wait for registration) and disable.
import { useEffect, useState } from 'react';
import { runnerStatus, type RunnerStatus } from '../desktop/commands';
import { disableLocalRunner, enableLocalRunner } from '../desktop/runner';
import { messageOf } from '../api/errors';

export function LocalRunner() {
  const [status, setStatus] = useState<RunnerStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    runnerStatus().then(setStatus, () => setError('Could not read local runner status.'));
  }, []);
  const mixed = status ? ['starting', 'stopping', 'unknown'].includes(status.state) : false;
  const on = Boolean(status && (status.enabled || mixed));
  const toggle = async () => {
    setBusy(true);
    setError(null);
    try {
      if (on) setStatus(await disableLocalRunner());
      else {
        const result = await enableLocalRunner({ mode: (status?.mode as 'native' | 'wsl2') ?? 'native' });
        setStatus(result.status);
        if (result.status.error) setError(result.status.error);
      }
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="row">
      <label>
        <input type="checkbox" role="switch" aria-label="Local runner" checked={on} disabled={busy}
          aria-checked={mixed ? 'mixed' : on} onChange={toggle} /> Local runner
      </label>
      <span data-testid="runner-state">{status?.state ?? ''}</span>
      {error && <p className="error" role="alert">{error}</p>}
    </div>
  );
}

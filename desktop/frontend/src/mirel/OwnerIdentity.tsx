// Settings → "This device" → "Mirel": the owner identity row and its "Owner identity" editor
// (import an nsec into the desktop's keychain, remove it, retry after a locked store).
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useState } from 'react';
import { invoke } from '../desktop/ipc';
import { identityRowText, MIREL_TEXT, mirelWork, recoveryText, savedIdentityLine } from './rules';

interface IdentityStatus { supported?: boolean; status: string; public_key?: string | null }

export { mirelWork };

const dispatch = <T,>(action: Record<string, unknown>) => invoke<T>('plugin:mirel-identity|dispatch', { action });

async function readStatus(): Promise<IdentityStatus> {
  try {
    return await dispatch<IdentityStatus>({ kind: 'status' });
  } catch {
    return { supported: false, status: 'desktop-only' };
  }
}

const changed = (a: IdentityStatus, b: IdentityStatus) => a.status !== b.status || a.public_key !== b.public_key || a.supported !== b.supported;

export function OwnerIdentityRow() {
  const [status, setStatus] = useState<IdentityStatus | null>(null);
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void readStatus().then(setStatus);
  }, []);
  const announce = () => window.dispatchEvent(new Event('quellan-mirel-changed'));
  const run = async (action: Record<string, unknown>, failure: string) => {
    if (mirelWork.running > 0) return setError(MIREL_TEXT.busy);
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await dispatch(action);
      if (action.kind === 'remove') mirelWork.removals++;
      setStatus(await readStatus());
      announce();
      return true;
    } catch {
      setError(failure);
      setStatus(await readStatus());
      return false;
    } finally {
      setBusy(false);
    }
  };
  const save = async () => {
    const nsec = key;
    // The secret leaves the field as soon as the save starts.
    setKey('');
    if (await run({ kind: 'import', nsec }, MIREL_TEXT.saveFailed)) setOpen(false);
  };
  const retry = async () => {
    const before = status;
    const after = await readStatus();
    setStatus(after);
    if (before && changed(before, after)) announce();
  };
  const s = status?.status ?? '';
  const recovery = status ? recoveryText(s) : null;
  return (
    <section className="device-row" aria-label="Mirel">
      <h4>Mirel</h4>
      <p data-testid="mirel-status">{status ? identityRowText(s) : 'Loading…'}</p>
      {status && s !== 'desktop-only' && <button onClick={() => setOpen(true)}>Manage</button>}
      {open && (
        <div role="dialog" aria-label="Owner identity">
          <h5>Owner identity</h5>
          <label>Owner key <input type="password" aria-label="Owner key" placeholder="nsec1…" autoComplete="off" value={key}
            onChange={(e) => setKey(e.target.value)} /></label>
          <p className="hint">{s === 'ready' ? savedIdentityLine(status?.public_key) : 'Stored on this device.'}</p>
          {recovery && <p className="hint">{recovery.text} {recovery.retry && <button onClick={() => void retry()}>Retry</button>}</p>}
          <button disabled={busy} onClick={() => void run({ kind: 'remove' }, MIREL_TEXT.removeFailed)}>Remove</button>
          <button onClick={() => { setKey(''); setOpen(false); }}>Cancel</button>
          <button disabled={busy || !key} onClick={() => void save()}>Save</button>
        </div>
      )}
      {error && <ErrorText role="alert" text={error} />}
    </section>
  );
}

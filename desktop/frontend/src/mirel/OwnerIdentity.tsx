// Settings → "This device" → "Mirel": the owner identity row and its "Owner identity" editor
// (import an nsec into the desktop's keychain, remove it, retry after a locked store).
import { ErrorText } from '../kit/ErrorText';
import { useEffect, useState } from 'react';
import { Button, Callout, Flex, Heading, Spinner, Text, TextField } from '@radix-ui/themes';
import { KeyRound, RotateCw, Trash2, TriangleAlert } from 'lucide-react';
import { Field, SectionCard } from '../kit/Form';
import { Modal } from '../kit/Modal';
import './mirel.css';
import { invoke } from '../ipc/ipc';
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
  const close = () => {
    setKey('');
    setOpen(false);
  };
  return (
    <SectionCard className="owner-identity" aria-label="Mirel" title="Mirel"
      actions={status && s !== 'desktop-only' ? <Button variant="soft" color="gray" onClick={() => setOpen(true)}><KeyRound size={15} aria-hidden="true" />Manage</Button> : undefined}>
      <Flex align="center" gap="2">
        {!status && <Spinner size="1" />}
        <Text as="p" size="2" color={status ? undefined : 'gray'} data-testid="mirel-status">{status ? identityRowText(s) : 'Loading…'}</Text>
      </Flex>
      {open && (
        <Modal label="Owner identity" onClose={close} canClose={!busy} width="440px">
          <Flex direction="column" gap="3">
            <Heading as="h2" size="4">Owner identity</Heading>
            <Field label="Owner key" hint={s === 'ready' ? savedIdentityLine(status?.public_key) : 'Stored on this device.'}>
              <TextField.Root type="password" aria-label="Owner key" placeholder="nsec1…" autoComplete="off" value={key}
                onChange={(e) => setKey(e.target.value)} />
            </Field>
            {recovery && (
              <Callout.Root color="amber" variant="surface" size="1">
                <Callout.Icon><TriangleAlert size={16} aria-hidden="true" /></Callout.Icon>
                <Flex direction="column" gap="2" align="start">
                  <Callout.Text>{recovery.text}</Callout.Text>
                  {recovery.retry && <Button size="1" variant="soft" color="gray" onClick={() => void retry()}><RotateCw size={13} aria-hidden="true" />Retry</Button>}
                </Flex>
              </Callout.Root>
            )}
            {error && <ErrorText role="alert" text={error} />}
            <Flex gap="2" wrap="wrap" justify="between" align="center">
              <Button variant="soft" color="red" disabled={busy} onClick={() => void run({ kind: 'remove' }, MIREL_TEXT.removeFailed)}><Trash2 size={15} aria-hidden="true" />Remove</Button>
              <Flex gap="2" wrap="wrap">
                <Button variant="soft" color="gray" onClick={close}>Cancel</Button>
                <Button variant="solid" disabled={busy || !key} onClick={() => void save()}>{busy && <Spinner size="1" />}Save</Button>
              </Flex>
            </Flex>
          </Flex>
        </Modal>
      )}
      {error && !open && <ErrorText role="alert" text={error} />}
    </SectionCard>
  );
}

// The per-session dialogs: "Session settings" (token budget and agent turns) and "Edit session"
// (rename, history import).
import { Modal } from '../kit/Modal';
import { ErrorText } from '../kit/ErrorText';
import { useEffect, useState } from 'react';
import { Button, Flex, Heading, RadioGroup, Spinner, Text, TextField } from '@radix-ui/themes';
import { History, Pencil } from 'lucide-react';
import { Field } from '../kit/Form';
import './dialogs.css';
import { LoadingState } from '../kit/states';
import type { BackendClient } from '../api/client';
import { classify } from '../api/classify';
import { messageOf } from '../api/errors';
import { budgetChanges, IMPORT_AFTER_FAILED_NAME, isExternal, readBudgets, renameValue, type Budgets } from './rules';
import { loadSession, noteSession, sessionRecord, sessionTitle, setTitleOverride } from './store';

const grouped = (n: number) => n.toLocaleString();
const classified = (error: unknown, operation: string) => {
  const issue = classify(error, { operation });
  return `${issue.title}. ${issue.detail}`;
};

export function SessionSettingsDialog({ client, sessionId, onClose }: { client: BackendClient; sessionId: string; onClose: () => void }) {
  const [budgets, setBudgets] = useState<Budgets | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tokenMode, setTokenMode] = useState<'unlimited' | 'budget'>('unlimited');
  const [tokens, setTokens] = useState('');
  const [turnMode, setTurnMode] = useState<'default' | 'custom'>('default');
  const [turns, setTurns] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const path = `/sessions/${encodeURIComponent(sessionId)}/budgets`;
  useEffect(() => {
    client.agents.request({ path }).then((raw) => {
      const b = readBudgets(raw);
      setBudgets(b);
      setTokenMode(b.token_limit === null ? 'unlimited' : 'budget');
      setTokens(b.token_limit === null ? '' : String(b.token_limit));
      setTurnMode(b.agent_turn_limit === null ? 'default' : 'custom');
      setTurns(b.agent_turn_limit === null ? '' : String(b.agent_turn_limit));
    }, (e) => setLoadError(classified(e, 'Load session settings')));
  }, [client, path]);
  const save = async () => {
    if (!budgets || saving) return;
    const checked = budgetChanges(budgets, tokenMode === 'budget' ? tokens : '', turnMode === 'custom' ? turns : '');
    if (!checked.ok) return setError(checked.error);
    setError(null);
    if (!Object.keys(checked.changes).length) return onClose();
    setSaving(true);
    try {
      await client.agents.request({ method: 'PATCH', path, json: checked.changes, attempts: 1 });
      onClose();
    } catch (e) {
      setError(classified(e, 'Save session settings'));
      setSaving(false);
    }
  };
  return (
    <Modal label="Session settings" onClose={onClose} canClose={!saving}>
      <Flex direction="column" gap="3" className="session-dialog">
        <Heading as="h2" size="4">Session settings</Heading>
        {loadError && <ErrorText role="alert" text={loadError} />}
        {!budgets && !loadError && <LoadingState rows={2} />}
        {budgets && (
          <fieldset className="session-policy" disabled={!budgets.editable || saving}>
            <Text as="div" size="2" weight="bold" asChild><legend>Policy</legend></Text>
            <Text as="p" size="2" color="gray" mb="2">Limits reset each time you send a message.</Text>
            <Flex direction="column" gap="2" mb="3">
              <Text as="div" size="2" weight="medium">Token budget</Text>
              <RadioGroup.Root aria-label="Token budget" value={tokenMode} disabled={!budgets.editable || saving}
                onValueChange={(v) => setTokenMode(v as 'unlimited' | 'budget')}>
                <RadioGroup.Item value="unlimited">Unlimited</RadioGroup.Item>
                {budgets.effective_token_limit !== null && <Text as="span" size="1" color="gray" className="session-default">Default: {grouped(budgets.effective_token_limit)} tokens</Text>}
                <RadioGroup.Item value="budget">Budget</RadioGroup.Item>
              </RadioGroup.Root>
              {tokenMode === 'budget' && <TextField.Root aria-label="Token budget value" inputMode="numeric" placeholder="e.g. 20000" value={tokens}
                disabled={!budgets.editable || saving} onChange={(e) => setTokens(e.target.value)} />}
            </Flex>
            <Flex direction="column" gap="2">
              <Text as="div" size="2" weight="medium">Agent turns</Text>
              <RadioGroup.Root aria-label="Agent turns" value={turnMode} disabled={!budgets.editable || saving}
                onValueChange={(v) => setTurnMode(v as 'default' | 'custom')}>
                <RadioGroup.Item value="default">Platform default</RadioGroup.Item>
                {budgets.effective_agent_turn_limit !== null && <Text as="span" size="1" color="gray" className="session-default">Default: {grouped(budgets.effective_agent_turn_limit)} agent turns</Text>}
                <RadioGroup.Item value="custom">Custom</RadioGroup.Item>
              </RadioGroup.Root>
              {turnMode === 'custom' && <TextField.Root aria-label="Agent turns value" inputMode="numeric" placeholder="e.g. 25" value={turns}
                disabled={!budgets.editable || saving} onChange={(e) => setTurns(e.target.value)} />}
            </Flex>
          </fieldset>
        )}
        {error && <ErrorText role="alert" text={error} />}
        <Flex gap="2" justify="end" wrap="wrap">
          {budgets?.editable && <Button onClick={() => void save()} disabled={saving}>{saving ? 'Saving…' : 'Save'}</Button>}
          <Button variant="soft" color="gray" onClick={onClose} disabled={saving}>Cancel</Button>
        </Flex>
      </Flex>
    </Modal>
  );
}

/** "Edit session": the name (saved on Enter or leaving the field) and the history import. */
export function EditSessionDialog({ client, sessionId, onClose }: { client: BackendClient; sessionId: string; onClose: () => void }) {
  const [, rerender] = useState(0);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState<null | 'name' | 'import'>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  useEffect(() => {
    void loadSession(client, sessionId).then(() => rerender((n) => n + 1));
  }, [client, sessionId]);
  const record = sessionRecord(sessionId);
  const external = isExternal(record?.source);
  const title = sessionTitle(sessionId);

  /** Saves the pending name; false when the save failed (the shown title reverts). */
  const saveName = async (): Promise<boolean> => {
    if (!editing) return true;
    const current = record?.title ?? null;
    const next = renameValue(current, draft);
    setEditing(false);
    if (next === undefined) return true;
    setBusy('name');
    setTitleOverride(sessionId, next);
    try {
      const saved = await client.agents.request<Record<string, unknown>>({
        method: 'PATCH', path: `/sessions/${encodeURIComponent(sessionId)}`, json: { title: next }, attempts: 1,
      });
      const base = sessionRecord(sessionId);
      noteSession({ ...(base ?? { id: sessionId, source: null, meta: {}, updated_at: null, agent_id: null, room_id: null }), title: typeof saved?.title === 'string' || saved?.title === null ? (saved.title as string | null) : next });
      setTitleOverride(sessionId, undefined);
      return true;
    } catch (e) {
      setTitleOverride(sessionId, undefined);
      setError(messageOf(e));
      throw e;
    } finally {
      setBusy(null);
    }
  };

  const importHistory = async () => {
    if (busy) return;
    setError(null);
    setDone(null);
    try {
      await saveName();
    } catch (e) {
      setError(IMPORT_AFTER_FAILED_NAME + messageOf(e));
      return;
    }
    setBusy('import');
    try {
      await client.agents.request({ method: 'POST', path: `/sessions/${encodeURIComponent(sessionId)}/import`, attempts: 1 });
      setDone('History import queued.');
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Modal label="Edit session" onClose={onClose} canClose={!editing && !busy}>
      <Flex direction="column" gap="3" className="session-dialog">
        <Heading as="h2" size="4">Edit session</Heading>
        {external ? (
          <Text as="p" size="2"><span data-testid="session-name">{title}</span> <Text color="gray">External session names are read-only here.</Text></Text>
        ) : editing ? (
          <Field label="Name">
            <TextField.Root autoFocus maxLength={256} placeholder="New session" value={draft} disabled={busy !== null}
              onChange={(e) => setDraft(e.target.value)}
              onBlur={() => void saveName().catch(() => {})}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void saveName().catch(() => {});
                if (e.key === 'Escape') {
                  e.stopPropagation();
                  setEditing(false);
                }
              }} />
          </Field>
        ) : (
          <Flex align="center" gap="2" wrap="wrap">
            <Text size="2">Name:</Text>
            <Button variant="ghost" aria-label={`Name: ${title}`} className="session-name" disabled={busy !== null} onClick={() => {
              setDraft(record?.title ?? '');
              setEditing(true);
            }}><Pencil size={14} aria-hidden="true" /><span data-testid="session-name">{title}</span></Button>
          </Flex>
        )}
        {!external && <Text as="p" size="1" color="gray">Use a clear name for this session, or leave it untitled.</Text>}
        <Heading as="h3" size="3">Import history</Heading>
        <Text as="p" size="2" color="gray">Queue native history import for this session. Existing history is preserved. Requires one native agent leg.</Text>
        <Flex>
          <Button variant="soft" onMouseDown={(e) => e.preventDefault()} onClick={() => void importHistory()} disabled={busy !== null}>
            {busy === 'import' ? <><Spinner size="1" />Queueing…</> : <><History size={14} aria-hidden="true" />Import history</>}
          </Button>
        </Flex>
        {done && <Text as="p" size="2" role="status">{done}</Text>}
        {error && <ErrorText role="alert" text={error} />}
        <Flex justify="end"><Button variant="soft" color="gray" onClick={onClose} disabled={busy !== null}>Close</Button></Flex>
      </Flex>
    </Modal>
  );
}

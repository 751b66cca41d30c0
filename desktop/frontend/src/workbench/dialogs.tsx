// The per-session dialogs: "Session settings" (token budget and agent turns) and "Edit session"
// (rename, history import).
import { Modal } from '../ui/kit/Modal';
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useRef, useState } from 'react';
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

/** Keeps Tab inside the dialog and gives focus back to the opener when it closes. */
function useDialogFocus(ref: React.RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>('input, button, select, textarea')?.focus();
    return () => opener?.focus?.();
  }, [ref]);
  return (e: React.KeyboardEvent) => {
    if (e.key !== 'Tab' || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>('input:not([disabled]), button:not([disabled]), select, textarea')];
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      last.focus();
      e.preventDefault();
    } else if (!e.shiftKey && document.activeElement === last) {
      first.focus();
      e.preventDefault();
    }
  };
}

export function SessionSettingsDialog({ client, sessionId, onClose }: { client: BackendClient; sessionId: string; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const trap = useDialogFocus(ref);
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
    <Modal label="Session settings" onClose={onClose} canClose={!saving} contentRef={ref}>
      <div className="modal-body" onKeyDown={trap}>
        <h2>Session settings</h2>
        {loadError && <ErrorText role="alert" text={loadError} />}
        {!budgets && !loadError && <p className="hint">Loading…</p>}
        {budgets && (
          <fieldset disabled={!budgets.editable || saving}>
            <legend>Policy</legend>
            <p className="hint">Limits reset each time you send a message.</p>
            <div role="radiogroup" aria-label="Token budget">
              <strong>Token budget</strong>
              <label><input type="radio" name="tokens" checked={tokenMode === 'unlimited'} onChange={() => setTokenMode('unlimited')} /> Unlimited</label>
              {budgets.effective_token_limit !== null && <span className="hint">Default: {grouped(budgets.effective_token_limit)} tokens</span>}
              <label><input type="radio" name="tokens" checked={tokenMode === 'budget'} onChange={() => setTokenMode('budget')} /> Budget</label>
              {tokenMode === 'budget' && <input aria-label="Token budget value" inputMode="numeric" placeholder="e.g. 20000" value={tokens} onChange={(e) => setTokens(e.target.value)} />}
            </div>
            <div role="radiogroup" aria-label="Agent turns">
              <strong>Agent turns</strong>
              <label><input type="radio" name="turns" checked={turnMode === 'default'} onChange={() => setTurnMode('default')} /> Platform default</label>
              {budgets.effective_agent_turn_limit !== null && <span className="hint">Default: {grouped(budgets.effective_agent_turn_limit)} agent turns</span>}
              <label><input type="radio" name="turns" checked={turnMode === 'custom'} onChange={() => setTurnMode('custom')} /> Custom</label>
              {turnMode === 'custom' && <input aria-label="Agent turns value" inputMode="numeric" placeholder="e.g. 25" value={turns} onChange={(e) => setTurns(e.target.value)} />}
            </div>
          </fieldset>
        )}
        {error && <ErrorText role="alert" text={error} />}
        <div className="row">
          {budgets?.editable && <button onClick={() => void save()} disabled={saving}>{saving ? 'Saving…' : 'Save'}</button>}
          <button onClick={onClose} disabled={saving}>Cancel</button>
        </div>
      </div>
    </Modal>
  );
}

/** "Edit session": the name (saved on Enter or leaving the field) and the history import. */
export function EditSessionDialog({ client, sessionId, onClose }: { client: BackendClient; sessionId: string; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const trap = useDialogFocus(ref);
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
    <Modal label="Edit session" onClose={onClose} canClose={!editing && !busy} contentRef={ref}>
      <div className="modal-body" onKeyDown={trap}>
        <h2>Edit session</h2>
        {external ? (
          <p><span data-testid="session-name">{title}</span> <span className="hint">External session names are read-only here.</span></p>
        ) : editing ? (
          <label>Name <input autoFocus maxLength={256} placeholder="New session" value={draft} disabled={busy !== null}
            onChange={(e) => setDraft(e.target.value)}
            onBlur={() => void saveName().catch(() => {})}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void saveName().catch(() => {});
              if (e.key === 'Escape') {
                e.stopPropagation();
                setEditing(false);
              }
            }} /></label>
        ) : (
          <p>Name: <button className="plain" aria-label="Name" disabled={busy !== null} onClick={() => {
            setDraft(record?.title ?? '');
            setEditing(true);
          }}><span data-testid="session-name">{title}</span></button></p>
        )}
        {!external && <p className="hint">Use a clear name for this session, or leave it untitled.</p>}
        <h3>Import history</h3>
        <p className="hint">Queue native history import for this session. Existing history is preserved. Requires one native agent leg.</p>
        <button onMouseDown={(e) => e.preventDefault()} onClick={() => void importHistory()} disabled={busy !== null}>
          {busy === 'import' ? 'Queueing…' : 'Import history'}
        </button>
        {done && <p role="status">{done}</p>}
        {error && <ErrorText role="alert" text={error} />}
        <div className="row"><button onClick={onClose} disabled={busy !== null}>Close</button></div>
      </div>
    </Modal>
  );
}

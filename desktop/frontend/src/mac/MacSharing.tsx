// Settings → Integrations → "This device" → "Mac sharing": the status row, the handle and the
// enable switch, one operation reviewed then published, and the publications with their copied
// instructions and withdrawal.
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useState } from 'react';
import { macSharingStatus, macSharingWrite } from '../desktop/commands';
import { backendClient } from '../api/client';
import type { AgentSummary } from '../api/agents';
import { operationFacts, type Operation } from './requests';
import {
  agentInstruction, DEFAULT_FORM, formOperation, normaliseHandle, publicationStatus, publicationTitle, SHARING_TEXT, statusRow, type OperationForm,
  type Publication, type Snapshot,
} from './sharing';
import { writeClipboard } from '../desktop/clipboard';

const messageOf = (e: unknown, fallback: string) => (typeof e === 'string' && e ? e : (e as Error)?.message || fallback);

export function MacSharingRow() {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [handle, setHandle] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [agents, setAgents] = useState<AgentSummary[]>([]);
  const [agentId, setAgentId] = useState('');
  const [form, setForm] = useState<OperationForm>(DEFAULT_FORM);
  const [review, setReview] = useState<Operation | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    macSharingStatus().then((s) => {
      setSnap(s as Snapshot);
      setHandle((h) => h || String((s as Snapshot).handle ?? ''));
    }, (e) => setError(messageOf(e, SHARING_TEXT.readFailed)));
    backendClient().then((c) => c.listAgents()).then((list) => {
      setAgents(list);
      setAgentId((id) => id || list[0]?.id || '');
    }, () => {});
  }, []);
  const enabled = Boolean(snap?.handle);
  const act = async (run: () => Promise<unknown>, fallback: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const result = await run();
      if (result && typeof result === 'object' && !Array.isArray(result) && 'publications' in (result as object)) setSnap(result as Snapshot);
      return result;
    } catch (e) {
      setError(messageOf(e, fallback));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  const toggle = async (on: boolean) => {
    if (!on) return void act(() => macSharingWrite('mac_sharing_disable'), SHARING_TEXT.notConfirmed);
    const normal = normaliseHandle(handle);
    if ('error' in normal) return setError(normal.error);
    setHandle(normal.handle);
    await act(() => macSharingWrite('mac_sharing_enable', { handle: normal.handle }), SHARING_TEXT.notConfirmed);
  };
  const edit = (patch: Partial<OperationForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setReview(null);
  };
  const startReview = async () => {
    const built = formOperation(form);
    if ('error' in built) return setError(built.error);
    const checked = await act(() => macSharingWrite('mac_sharing_prepare', { operation: built.operation }), SHARING_TEXT.notConfirmed);
    if (checked) setReview(checked as Operation);
  };
  const publish = async () => {
    if (!review) return setError(SHARING_TEXT.reviewFirst);
    const done = await act(() => macSharingWrite('mac_sharing_publish', { agentId, operation: review }), SHARING_TEXT.notConfirmed);
    if (done) setReview(null);
  };
  const copy = async (p: Publication) => {
    try {
      await writeClipboard(agentInstruction(p, snap?.handle));
      setCopied(p.exposure);
    } catch {
      setError(SHARING_TEXT.copyFailed);
    }
  };
  const row = snap ? statusRow(snap, enabled) : null;
  const agent = agents.find((a) => a.id === agentId);
  return (
    <section className="device-row" aria-label="Mac sharing">
      <h4>Mac sharing</h4>
      {row && <p data-testid="mac-status">{row.status}</p>}
      {row?.availability && <p className="hint">{row.availability}</p>}
      <label>Handle on this Mac <input aria-label="Handle on this Mac" placeholder="mbp" maxLength={63} disabled={enabled || busy}
        value={handle} onChange={(e) => setHandle(e.target.value)} /></label>
      <label><input type="checkbox" aria-label="Enable Mac publisher" checked={enabled} disabled={busy} onChange={(e) => void toggle(e.target.checked)} /> Enable Mac publisher</label>
      <p className="hint">Choose an agent and publish one exact connection or one-shot command from this Mac. Enabling the connection alone approves nothing.</p>
      <p className="hint">Starts disconnected by default. Disable withdraws current publications and never revives them later.</p>
      {enabled && (
        <div className="publish" aria-label="Publish one operation" role="group">
          <h5>Publish one operation</h5>
          <p className="hint">Publication is the owner approval. The selected agent does not receive a second prompt.</p>
          <select aria-label="Agent" value={agentId} onChange={(e) => { setAgentId(e.target.value); setReview(null); }}>
            {agents.map((a) => <option key={a.id} value={a.id}>{a.name} · {a.state}</option>)}
          </select>
          <select aria-label="Kind" value={form.kind} onChange={(e) => edit({ kind: e.target.value as OperationForm['kind'] })}>
            <option value="connect">Connect</option><option value="exec">Run once</option>
          </select>
          {form.kind === 'connect' ? (
            <label>Mac loopback port <input aria-label="Mac loopback port" value={form.port} onChange={(e) => edit({ port: e.target.value })} /></label>
          ) : (
            <>
              <label>Executable <input aria-label="Executable" placeholder="/bin/echo" value={form.executable} onChange={(e) => edit({ executable: e.target.value })} /></label>
              <div aria-label="Literal arguments" role="group">
                {form.args.length === 0 && <p className="hint">No arguments. Nothing is parsed as a shell command.</p>}
                {form.args.map((a, i) => (
                  <input key={i} aria-label={`Argument ${i + 1}`} value={a} onChange={(e) => edit({ args: form.args.map((x, j) => (j === i ? e.target.value : x)) })} />
                ))}
                <button onClick={() => edit({ args: [...form.args, ''] })}>Add argument</button>
              </div>
              <label>Working directory (optional) <input aria-label="Working directory (optional)" value={form.cwd} onChange={(e) => edit({ cwd: e.target.value })} /></label>
              <label>Timeout in seconds <input aria-label="Timeout in seconds" value={form.timeout} onChange={(e) => edit({ timeout: e.target.value })} /></label>
              <label><input type="checkbox" checked={form.pipedStdin} onChange={(e) => edit({ pipedStdin: e.target.checked })} /> Allow piped stdin</label>
            </>
          )}
          <button disabled={busy} onClick={() => void startReview()}>{form.kind === 'connect' ? 'Review connection' : 'Review command'}</button>
          {review && (
            <article className="card" aria-label="Review">
              <header><strong>{review.kind === 'connect' ? 'Review connection' : 'Review one command'}</strong> <span className="pill">Not published yet</span></header>
              <dl>
                <div><dt>Agent</dt><dd>{agent?.name ?? agentId}</dd></div>
                {operationFacts(review).map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}
              </dl>
              <p className="hint">Publish only this exact operation for this agent. No listener or process starts during review.</p>
              <button disabled={busy} onClick={() => void publish()}>{review.kind === 'connect' ? 'Publish connection' : 'Publish command once'}</button>
              <button onClick={() => setReview(null)}>Cancel review</button>
            </article>
          )}
        </div>
      )}
      {(snap?.publications?.length ?? 0) > 0 && <h5>Publications on this Mac</h5>}
      <ul>
        {(snap?.publications ?? []).map((p) => (
          <li key={p.exposure} aria-label={publicationTitle(p, snap?.handle)} data-exposure={p.exposure}>
            <strong>{publicationTitle(p, snap?.handle)}</strong> <span className="pill">{publicationStatus(p.status)}</span>
            <dl>
              <div><dt>Publication expires</dt><dd>{new Date(p.expires_at_ms).toLocaleString()}</dd></div>
              <div><dt>Exposure</dt><dd>{p.exposure}</dd></div>
            </dl>
            {p.status === 'published' && (
              <>
                <button onClick={() => void copy(p)}>{copied === p.exposure ? 'Copied' : 'Copy agent instruction'}</button>
                <button disabled={busy} onClick={() => void act(() => macSharingWrite('mac_sharing_withdraw', { exposure: p.exposure }), SHARING_TEXT.notConfirmed)}>Withdraw publication</button>
              </>
            )}
          </li>
        ))}
      </ul>
      {error && <ErrorText role="alert" text={error} />}
    </section>
  );
}

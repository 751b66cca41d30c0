// Settings → Integrations: the connected and available providers, the marketplace, a provider's
// detail with its consent, account and disconnect actions, and Gmail by app password.
import { ErrorText } from '../ui/kit/ErrorText';
import { useEffect, useRef, useState } from 'react';
import type { BackendClient } from '../api/client';
import {
  completeConnection, disconnect, gmail, listStates, openExternal, renameConnection, startConnection,
} from './api';
import {
  GITHUB, GMAIL, GMAIL_TEXT, GOOGLE_APP_PASSWORDS, TEXT, accountLabel, actionFailure, actionLabel, categoriesOf, checkGmail,
  completionTarget, detailButtons, displayName, gmailFailure, isRelay, loadFailure, marketEmptyText, marketplace, startPlan,
  statusText, type Action, type IntegrationState, type MarketFilter, type Pending,
} from './rules';

type View = { kind: 'list' } | { kind: 'market' } | { kind: 'detail'; name: string; from: 'list' | 'market' };

export function IntegrationsSection({ client, onSignOut, provider = null }: { client: BackendClient; onSignOut: () => void; provider?: string | null }) {
  const [states, setStates] = useState<IntegrationState[] | null>(null);
  const [failure, setFailure] = useState<ReturnType<typeof loadFailure> | null>(null);
  // Opened at a provider (a conversation's connection card): its page, once the states are read.
  const [view, setView] = useState<View>(provider ? { kind: 'detail', name: provider.toLowerCase(), from: 'list' } : { kind: 'list' });
  const [pending, setPending] = useState<Record<string, Pending>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);

  const reload = async () => {
    try {
      const next = await listStates(client);
      if (alive.current) setStates(next);
      return next;
    } catch (error) {
      if (alive.current) setFailure(loadFailure(error));
      return null;
    }
  };
  useEffect(() => { void reload(); }, [client]); // eslint-disable-line react-hooks/exhaustive-deps

  if (failure && !states) {
    return (
      <section aria-label="Integrations" data-testid="integrations">
        <h3>{TEXT.heading}</h3>
        <ErrorText role="alert" text={failure.text} />
        {failure.signOut && <button onClick={onSignOut}>Sign out</button>}
        {failure.details && <details><summary>Technical details</summary><pre>{failure.details}</pre></details>}
      </section>
    );
  }
  if (!states) return <section aria-label="Integrations"><h3>{TEXT.heading}</h3><p className="hint">{TEXT.loading}</p></section>;

  const run = async (name: string, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(name);
    try {
      await work();
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  if (view.kind === 'detail') {
    const state = states.find((s) => s.name === view.name);
    if (state) {
      const back = () => setView(view.from === 'market' ? { kind: 'market' } : { kind: 'list' });
      const label = view.from === 'market' ? 'Back to Marketplace' : 'Back to Integrations';
      if (state.name === GMAIL) return <GmailDetail client={client} state={state} back={back} backLabel={label} reload={reload} />;
      return (
        <ProviderDetail client={client} state={state} pending={pending[state.name]} busy={busy === state.name} back={back} backLabel={label}
          setPending={(p) => setPending((all) => {
            const next = { ...all };
            if (p) next[state.name] = p;
            else delete next[state.name];
            return next;
          })}
          run={(work) => run(state.name, work)} reload={reload} />
      );
    }
  }
  if (view.kind === 'market') {
    return <Marketplace states={states} pending={pending} onBack={() => setView({ kind: 'list' })} onOpen={(name) => setView({ kind: 'detail', name, from: 'market' })} />;
  }
  const connected = states.filter((s) => s.connected);
  const availableList = states.filter((s) => !s.connected);
  const row = (s: IntegrationState) => {
    const action = actionLabel(s, pending[s.name]);
    return (
      <li key={s.name} className="row" data-provider={s.name}>
        {s.icon_url && <img src={s.icon_url} alt="" width={18} height={18} />}
        <span style={{ flex: 1 }}>{displayName(s)}</span>
        <span className="hint" data-testid="provider-status">{statusText(s, pending[s.name], true)}</span>
        {action && <button onClick={() => setView({ kind: 'detail', name: s.name, from: 'list' })} aria-label={`${action} ${displayName(s)}`}>{action}</button>}
      </li>
    );
  };
  return (
    <section aria-label="Integrations" data-testid="integrations">
      <div className="row">
        <h3 style={{ flex: 1 }}>{TEXT.heading}</h3>
        <button onClick={() => setView({ kind: 'market' })}>Marketplace</button>
      </div>
      <p className="hint">{TEXT.intro}</p>
      {states.length === 0 && <p className="hint">{TEXT.empty}</p>}
      {connected.length > 0 && <><h4>Connected</h4><ul aria-label="Connected">{connected.map(row)}</ul></>}
      {availableList.length > 0 && <><h4>Available</h4><ul aria-label="Available">{availableList.map(row)}</ul></>}
    </section>
  );
}

function Marketplace({ states, pending, onBack, onOpen }: {
  states: IntegrationState[]; pending: Record<string, Pending>; onBack: () => void; onOpen: (name: string) => void;
}) {
  const [filter, setFilter] = useState<MarketFilter>({ scope: 'discover', search: '', category: null });
  const shown = marketplace(states, filter);
  const connectedCount = states.filter((s) => s.connected).length;
  return (
    <section aria-label="Marketplace" data-testid="marketplace">
      <button className="plain" onClick={onBack}>Back to Integrations</button>
      <h3>Marketplace <span className="hint">{connectedCount} connected</span></h3>
      <div className="row">
        {(['discover', 'connected'] as const).map((scope) => (
          <button key={scope} aria-pressed={filter.scope === scope} onClick={() => setFilter({ ...filter, scope })}>{scope === 'discover' ? 'Discover' : 'Connected'}</button>
        ))}
        <input aria-label="Search connectors" placeholder="Search connectors" value={filter.search} onChange={(e) => setFilter({ ...filter, search: e.target.value })} />
        <select aria-label="Category" value={filter.category ?? ''} onChange={(e) => setFilter({ ...filter, category: e.target.value || null })}>
          <option value="">All categories</option>
          {categoriesOf(states).map((c) => <option key={c} value={c}>{c}</option>)}
        </select>
      </div>
      <h4>{filter.scope === 'connected' ? 'Connected connectors' : 'Connectors'} <span className="hint">{shown.length}</span></h4>
      {shown.length === 0 && (
        <div>
          <p className="hint">{marketEmptyText(filter, connectedCount)}</p>
          <button onClick={() => setFilter({ scope: 'discover', search: '', category: null })}>Browse all connectors</button>
        </div>
      )}
      <ul>
        {shown.map((s) => {
          const action = actionLabel(s, pending[s.name]);
          return (
            <li key={s.name} className="row" data-provider={s.name}>
              <span style={{ flex: 1 }}>{displayName(s)}</span>
              <span className="hint">{statusText(s, pending[s.name])}</span>
              {action ? <button onClick={() => onOpen(s.name)}>{action}</button> : <span className="hint">Unavailable</span>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function ProviderDetail({ client, state, pending, busy, back, backLabel, setPending, run, reload }: {
  client: BackendClient; state: IntegrationState; pending: Pending | undefined; busy: boolean; back: () => void; backLabel: string;
  setPending: (p: Pending | null) => void; run: (work: () => Promise<void>) => Promise<void>; reload: () => Promise<IntegrationState[] | null>;
}) {
  const [selected, setSelected] = useState<string | null>(state.connection?.connection_id ?? null);
  const [error, setError] = useState<string | null>(null);
  const [verified, setVerified] = useState(false);
  const [naming, setNaming] = useState<string | null>(null);
  const name = displayName(state);
  const buttons = detailButtons(state, pending);
  const relay = isRelay(state);
  useEffect(() => {
    if (selected && !state.connections.some((c) => c.connection_id === selected)) setSelected(state.connection?.connection_id ?? null);
  }, [state, selected]);

  const act = (action: Action, work: () => Promise<void>) => run(async () => {
    setError(null);
    setVerified(false);
    try {
      await work();
    } catch (e) {
      setError(actionFailure(e, action, state.name));
    }
    await reload();
  });
  const connect = (reconnect: boolean) => act(reconnect ? 'reconnect' : 'connect', async () => {
    const plan = startPlan(state, reconnect, selected);
    if ('error' in plan) throw new Error(plan.error);
    const url = await startConnection(client, state.name, plan.query);
    await openExternal(url);
    setPending(plan.pending);
  });
  const complete = () => act('complete', async () => {
    let target: ReturnType<typeof completionTarget>;
    if (relay) {
      target = completionTarget(state, pending, selected);
    } else {
      const fresh = (await listStates(client)).find((s) => s.name === state.name) ?? state;
      target = completionTarget(fresh, pending, selected);
    }
    if ('error' in target) throw new Error(target.error);
    const connected = await completeConnection(client, state.name, target.id);
    setPending(null);
    if (connected) setVerified(true);
  });
  const rename = (label: string) => act('rename', async () => {
    if (!selected) throw new Error(TEXT.selectRename);
    setNaming(null);
    await renameConnection(client, state.name, selected, label.trim() ? label.trim() : null);
  });
  const remove = () => act('disconnect', async () => {
    if (!relay && !selected) throw new Error(TEXT.selectDisconnect);
    await disconnect(client, state.name, relay ? null : selected);
    setPending(null);
  });
  const refresh = () => act('refresh', async () => setPending(null));

  const status = statusText(state, undefined);
  return (
    <section aria-label={name} data-testid="provider-detail" data-provider={state.name} aria-busy={busy}>
      <button className="plain" onClick={back}>{backLabel}</button>
      <h3>{name}</h3>
      {busy && <p className="hint" role="status">Updating {name}</p>}
      <p data-testid="detail-status">{status}{verified ? TEXT.verified : ''}</p>
      {state.description && <p className="hint">{state.description}</p>}
      {(state.categories ?? []).length > 0 && <p className="hint">{state.categories!.join(' · ')}</p>}
      <div className="row">
        {state.docs_url && <button onClick={() => void openExternal(state.docs_url!).catch(() => {})}>Docs</button>}
        {buttons.connect && state.backend_available !== false && <button disabled={busy} onClick={() => void connect(false)}>{buttons.connect}</button>}
        {buttons.reconnect && <button disabled={busy} onClick={() => void connect(true)}>Reconnect</button>}
        {buttons.refresh && <button disabled={busy} onClick={() => void refresh()}>Refresh accounts</button>}
      </div>
      {pending?.kind === 'new' && (
        <div className="card" data-testid="finish">
          <strong>{TEXT.finishTitle}</strong>
          <p>Authorize {name} in the browser window that just opened. Quellan will check the saved connection only when you confirm below.</p>
          <button disabled={busy} onClick={() => void complete()}>I've connected</button>
        </div>
      )}
      {pending?.kind === 'reconnect' && (
        <p className="hint">Reconnect opened for {state.name === GITHUB ? 'GitHub' : pending.connectionId}. Finish in the provider's browser flow, then refresh accounts. An existing account does not prove reconnect completion.</p>
      )}
      {buttons.importGuide && (
        <div>
          <button disabled={busy} onClick={() => void refresh()}>Import credentials</button>
          <p className="hint">Use the CLI: <code>vrell integrations import {state.name} --file /path/to/credentials.json</code></p>
          <p className="hint">For replacement, add <code>--connection ACCOUNT_ID</code>.</p>
        </div>
      )}
      {buttons.accounts && (
        <div>
          <h4>Accounts</h4>
          <select aria-label="Select an account" value={selected ?? ''} onChange={(e) => setSelected(e.target.value || null)}>
            <option value="">Select an account</option>
            {state.connections.map((c) => <option key={c.connection_id} value={c.connection_id}>{accountLabel(c)}</option>)}
          </select>
          {naming === null
            ? <button disabled={busy || !selected} onClick={() => setNaming(state.connections.find((c) => c.connection_id === selected)?.label ?? '')}>Name</button>
            : <input autoFocus aria-label="Name" maxLength={80} placeholder="e.g. work, personal" value={naming}
              onChange={(e) => setNaming(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void rename(naming);
                if (e.key === 'Escape') setNaming(null);
              }} />}
        </div>
      )}
      {buttons.githubMultiple && <p className="hint">{TEXT.githubMultiple}</p>}
      {buttons.disconnect && (
        <div>
          <button disabled={busy} onClick={() => void remove()}>Disconnect {name}</button>
          <p className="hint">{TEXT.disconnectNote}</p>
        </div>
      )}
      {error && <ErrorText role="alert" text={error} />}
    </section>
  );
}

function GmailDetail({ client, state, back, backLabel, reload }: {
  client: BackendClient; state: IntegrationState; back: () => void; backLabel: string; reload: () => Promise<unknown>;
}) {
  const [address, setAddress] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [removed, setRemoved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [draftsOnly, setDraftsOnly] = useState(Boolean(state.connection?.drafts_only ?? state.drafts_only));
  const act = async (label: string, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(label);
    setError(null);
    setNote(null);
    setRemoved(false);
    try {
      await work();
    } catch (e) {
      setError(gmailFailure(e));
    } finally {
      setBusy(null);
    }
  };
  const submit = () => {
    const typed = password;
    setPassword('');
    const checked = checkGmail(address, typed);
    if ('error' in checked) return setError(checked.error);
    void act('Saving…', async () => {
      await gmail.connect(client, checked.address, typed);
      setNote(GMAIL_TEXT.connected);
      await reload();
    });
  };
  const label = state.connection?.label || 'Connected';
  return (
    <section aria-label="Gmail" data-testid="provider-detail" data-provider={state.name}>
      <button className="plain" onClick={back}>{backLabel}</button>
      <h3>{state.connected ? 'Gmail' : 'Connect Gmail'}</h3>
      <p className="hint">{state.connected ? `Connected · ${label}` : 'Read and draft mail for you'}</p>
      {state.backend_available === false && <p className="error">{TEXT.unavailable}</p>}
      {!state.connected ? (
        <form onSubmit={(e) => { e.preventDefault(); submit(); }}>
          <label>Gmail address <input value={address} onChange={(e) => setAddress(e.target.value)} autoComplete="email" /></label>
          <label>App password <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="off" /></label>
          <p className="hint">Not your normal password. Make a 16-letter app password on{' '}
            <a href={GOOGLE_APP_PASSWORDS} onClick={(e) => { e.preventDefault(); void openExternal(GOOGLE_APP_PASSWORDS).catch(() => {}); }}>Google’s app password page</a>
            . It needs 2-Step Verification turned on.</p>
          <p className="hint">Your agent never sees this password.</p>
          <button type="submit" disabled={Boolean(busy)}>{busy ?? 'Connect Gmail'}</button>
        </form>
      ) : (
        <div>
          <label className="row">
            <input type="checkbox" checked={draftsOnly} disabled={Boolean(busy)} onChange={(e) => {
              const next = e.target.checked;
              void act('Updating…', async () => {
                await gmail.settings(client, next);
                setDraftsOnly(next);
                setNote(next ? GMAIL_TEXT.draftsOn : GMAIL_TEXT.draftsOff);
              });
            }} />
            Drafts only (your agent can’t send, even with your approval)
          </label>
          {busy === 'Updating…' && <span className="hint">Updating…</span>}
          <button disabled={Boolean(busy)} onClick={() => void act('Testing…', async () => {
            const r = await gmail.test(client);
            setNote(`Signed in to ${r?.address ?? ''}.`);
          })}>{busy === 'Testing…' ? 'Testing…' : 'Test'}</button>
          <button disabled={Boolean(busy)} onClick={() => void act('Removing…', async () => {
            await gmail.remove(client);
            setRemoved(true);
            await reload();
          })}>{busy === 'Removing…' ? 'Removing…' : 'Remove'}</button>
        </div>
      )}
      <p className="hint">{GMAIL_TEXT.approval}</p>
      {note && <p role="status">{note}</p>}
      {removed && (
        <p role="status">{GMAIL_TEXT.removed}{' '}
          <a href={GOOGLE_APP_PASSWORDS} onClick={(e) => { e.preventDefault(); void openExternal(GOOGLE_APP_PASSWORDS).catch(() => {}); }}>Open Google’s app password page</a>
        </p>
      )}
      {error && <ErrorText role="alert" text={error} />}
    </section>
  );
}

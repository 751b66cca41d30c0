// Settings sections that show account data: General (identity and profile editor), Usage, Billing,
// Feedback and Help Center.
import { ErrorText } from '../ui/kit/ErrorText';
import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { backendClient, type BackendClient } from '../api/client';
import { APIError, messageOf } from '../api/errors';
import { readStorage } from '../api/credentials';
import { consolePage } from '../api/endpoints';
import { compactCount } from '../rules/text';
import { checkFeedback, FEEDBACK_MAX_FILES } from '../rules/uploads';
import { appVersion } from '../api/pool';
import { invoke } from '../desktop/ipc';
import { currentAccountGeneration } from '../desktop/commands';
import {
  agentRows, bar, clampDays, dayLabel, dayTooltip, isPartial, keyRows, keysUsed, PARTIAL, RANGES, totals,
  type Range, type UsageReport,
} from './usage';
import {
  blockNotice, capitalise, currentSubscription, dateLine, entitlementCount, money, providerLabel, receiptAmount,
  subscriptionDateLine, transactionType, type Block, type Subscription,
} from './billing';
import { identityLines, draftProfile, type Identity } from './account';

export const DOCS_PAGE = 'https://docs.quellan.com';

const detailOf = (e: unknown) => (e instanceof APIError ? e.detail : messageOf(e));

function openExternal(url: string) {
  invoke('plugin:opener|open_url', { url }).catch(() => window.open(url, '_blank', 'noopener,noreferrer'));
}

/** The backend client of the current account, or the error of looking it up. */
function useClient(): { client: BackendClient | null; error: string | null } {
  const [state, setState] = useState<{ client: BackendClient | null; error: string | null }>({ client: null, error: null });
  useEffect(() => {
    backendClient().then((client) => setState({ client, error: null }), (e) => setState({ client: null, error: messageOf(e) }));
  }, []);
  return state;
}

type Raw = Record<string, unknown>;
const asObj = (v: unknown): Raw => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : {});
const asList = (v: unknown, ...keys: string[]): Raw[] => {
  if (Array.isArray(v)) return v as Raw[];
  for (const k of keys) if (Array.isArray(asObj(v)[k])) return asObj(v)[k] as Raw[];
  return [];
};
const s = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

// ---------------------------------------------------------------- General

export function AccountSection({ onSignOut }: { onSignOut: () => void }) {
  const { client, error: clientError } = useClient();
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [idState, setIdState] = useState<'loading' | 'ok' | 'none' | 'error'>('loading');
  const [avatar, setAvatar] = useState<string | null>(null);
  const [avatarBroken, setAvatarBroken] = useState(false);
  const load = () => {
    if (!client) return;
    setIdState('loading');
    client.me().then((me) => {
      if (!me) return setIdState('none');
      setIdentity(identityLines(me, client.credentials.token));
      setIdState('ok');
    }, () => setIdState('error'));
    client.agents.request<Raw>({ path: '/users/profile-image' }).then((r) => {
      const url = s(r?.avatar_url);
      if (!url) return;
      const abs = new URL(url, client.agents.base + '/');
      if (abs.protocol === 'http:' || abs.protocol === 'https:') setAvatar(abs.href);
    }, () => {});
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(load, [client]);
  return (
    <div data-testid="account">
      <h3>Account</h3>
      <div className="row">
        {avatar && !avatarBroken ? <img src={avatar} alt="" width={32} height={32} onError={() => setAvatarBroken(true)} />
          : <span className="avatar" aria-hidden="true" style={{ display: 'inline-block', width: 32, height: 32, borderRadius: 16, background: '#888' }} />}
        <div>
          {idState === 'loading' && !clientError && <p className="hint">Loading account…</p>}
          {idState === 'none' && <p className="hint">Account details unavailable</p>}
          {(idState === 'error' || clientError) && <p className="error">Couldn't load account details. <button onClick={load}>Retry</button></p>}
          {idState === 'ok' && identity && (
            <>
              <strong data-testid="account-name">{identity.title}</strong>
              <p className="hint" data-testid="account-line">{identity.line}</p>
            </>
          )}
        </div>
      </div>
      <button onClick={onSignOut}>Sign out</button>
      {client && <ProfileEditor client={client} />}
    </div>
  );
}

function ProfileEditor({ client }: { client: BackendClient }) {
  const [stored, setStored] = useState<{ display_name: string; profile: string } | null>(null);
  const [draft, setDraft] = useState<{ display_name: string; profile: string } | null>(null);
  const [editing, setEditing] = useState<null | 'display_name' | 'profile'>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const generation = useRef(currentAccountGeneration());
  useEffect(() => {
    client.agents.request<Raw>({ path: '/users/profile' }).then((r) => {
      const v = { display_name: s(r?.display_name), profile: s(r?.profile) };
      setStored(v);
      setDraft(v);
    }, (e) => setStatus(detailOf(e)));
  }, [client]);
  const current = draft ?? stored;
  const changed = Boolean(stored && draft && (stored.display_name !== draft.display_name || stored.profile !== draft.profile));
  const save = async (next = draft) => {
    if (!stored || !next) return;
    if (stored.display_name === next.display_name && stored.profile === next.profile) return setEditing(null);
    const gen = generation.current;
    setBusy(true);
    setStatus(null);
    try {
      const r = await client.agents.request<Raw>({ method: 'PATCH', path: '/users/profile', json: next, attempts: 1 });
      if (gen !== currentAccountGeneration()) return;
      const v = { display_name: s(r?.display_name ?? next.display_name), profile: s(r?.profile ?? next.profile) };
      setStored(v);
      setDraft(v);
      setEditing(null);
      setFailed(false);
      setStatus('Saved.');
    } catch (e) {
      if (gen !== currentAccountGeneration()) return;
      setFailed(true);
      setStatus(detailOf(e));
    } finally {
      setBusy(false);
    }
  };
  const generate = async () => {
    if (!current) return;
    const gen = generation.current;
    setBusy(true);
    setStatus(null);
    try {
      const profile = await draftProfile(client, current.display_name, current.profile);
      if (gen !== currentAccountGeneration()) return;
      const next = { ...current, profile };
      setDraft(next);
      setBusy(false);
      await save(next);
    } catch (e) {
      if (gen === currentAccountGeneration()) setStatus(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  if (!current) return status ? <ErrorText text={status} /> : null;
  const field = (key: 'display_name' | 'profile', label: string, empty: string) => (
    <div className="row">
      <span>{label}</span>
      {editing === key ? (
        key === 'profile'
          ? <textarea aria-label={label} maxLength={32768} value={current.profile} onChange={(e) => setDraft({ ...current, profile: e.target.value })}
              onKeyDown={(e) => e.key === 'Escape' && (setDraft(stored), setEditing(null))} />
          : <input aria-label={label} maxLength={255} placeholder="Your name" value={current.display_name}
              onChange={(e) => setDraft({ ...current, display_name: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
                if (e.key === 'Escape') {
                  setDraft(stored);
                  setEditing(null);
                }
              }} />
      ) : <span className="value">{current[key] || empty}</span>}
      {editing === key
        ? <><button disabled={busy} onClick={() => void save()}>Save</button><button onClick={() => {
          setDraft(stored);
          setEditing(null);
        }}>Cancel</button></>
        : <button className="plain" aria-label={`Edit ${label.toLowerCase()}`} onClick={() => setEditing(key)}>Edit</button>}
    </div>
  );
  return (
    <div data-testid="profile">
      {field('display_name', 'Display name', 'Not set')}
      {field('profile', 'Account profile', 'No profile yet.')}
      <button disabled={busy} onClick={() => void generate()}>Generate with AI</button>
      {status && <p role="status">{status}</p>}
      {failed && changed && <button onClick={() => void save()}>Retry save</button>}
      <p className="hint">Stored as canonical account metadata. Coding agents read it with Vrell CLI; AI-generated profiles save when complete.</p>
    </div>
  );
}

// ---------------------------------------------------------------- Usage

export function UsageSection({ roster = [] }: { roster?: Array<{ id: string; name: string }> }) {
  const { client } = useClient();
  const [range, setRange] = useState<Range>('7d');
  const [report, setReport] = useState<UsageReport | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const attempt = useRef(0);
  const load = (r: Range) => {
    if (!client) return;
    const mine = ++attempt.current;
    const days = clampDays(RANGES.find((x) => x.id === r)!.days);
    setLoading(true);
    setFailed(false);
    const get = (path: string) => client.agents.request<unknown>({ path, query: { days } }).then((v) => v, () => undefined);
    Promise.all([get('/usage/history'), get('/usage/keys'), get('/usage/agents')]).then(([h, k, a]) => {
      if (mine !== attempt.current) return;
      setLoading(false);
      if (h === undefined && k === undefined && a === undefined) {
        setFailed(true);
        setReport(null);
        return;
      }
      const agentsBody = asObj(a);
      setReport({
        history: h === undefined ? undefined : (asList(h, 'history', 'items', 'days') as never),
        keys: k === undefined ? undefined : (asList(k, 'keys', 'items') as never),
        agents: a === undefined ? undefined : (asList(a, 'agents', 'items') as never),
        unattributed: a === undefined ? undefined : (asObj(agentsBody.unattributed) as never),
      });
    });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => load(range), [client, range]);
  const period = RANGES.find((x) => x.id === range)!.period;
  const now = new Date();
  const section = (present: unknown) => (loading ? 'Loading usage…' : present === undefined ? 'Usage unavailable' : null);
  const hist = report?.history;
  const sum = hist ? totals(hist) : null;
  const max = hist ? Math.max(0, ...hist.map((d) => Number(d.total_tokens) || 0)) : 0;
  const keys = report?.keys ? keyRows(report.keys) : null;
  const agents = report?.agents ? agentRows(report.agents, report.unattributed, roster) : null;
  return (
    <div data-testid="usage">
      <h3>Account usage</h3>
      <p className="hint">Token activity across this account, grouped by UTC day.</p>
      <div className="row" role="group" aria-label="Usage range">
        {RANGES.map((r) => <button key={r.id} aria-pressed={r.id === range} onClick={() => (r.id === range ? load(r.id) : setRange(r.id))}>{r.label}</button>)}
        <button onClick={() => load(range)}>Refresh usage</button>
        <button onClick={() => client && openExternal(consolePage(client.credentials.api_base, '/keys'))}>Manage API keys</button>
      </div>
      {failed ? (
        <div role="alert"><strong>Usage unavailable</strong><p>We couldn't load usage right now. Try again later.</p><button onClick={() => load(range)}>Retry</button></div>
      ) : (
        <>
          {report && isPartial(report) && !loading && <p className="hint" role="status">{PARTIAL}</p>}
          <div className="row" data-testid="usage-cards">
            <div className="card"><span>Tokens</span> <strong>{loading ? 'Loading' : sum ? compactCount(sum.tokens) : 'Unavailable'}</strong> <span className="hint">{period}</span></div>
            <div className="card"><span>Requests</span> <strong>{loading ? 'Loading' : sum ? sum.requests.toLocaleString() : 'Unavailable'}</strong> <span className="hint">{period}</span></div>
            <div className="card"><span>API keys used</span> <strong>{loading ? 'Loading' : report?.keys ? keysUsed(report.keys) : 'Unavailable'}</strong> <span className="hint">{period}</span></div>
          </div>
          <h4>Token usage</h4>
          {section(hist) ? <p className="hint">{section(hist)}</p> : hist && (max === 0 ? <p className="hint">No token usage in this period</p> : (
            <div>
              <div className="row" style={{ alignItems: 'flex-end', height: 120 }} data-testid="usage-chart">
                {hist.map((d) => {
                  const b = bar(d, max);
                  return (
                    <div key={d.date} title={dayTooltip(d, now)} data-height={b.height.toFixed(2)} style={{ flex: 1, height: `${b.height}%`, display: 'flex', flexDirection: 'column' }}>
                      <div style={{ height: `${b.height ? (b.completion / b.height) * 100 : 0}%`, background: '#8ab' }} />
                      <div style={{ height: `${b.height ? (b.prompt / b.height) * 100 : 0}%`, background: '#468' }} />
                    </div>
                  );
                })}
              </div>
              <div className="row hint"><span style={{ flex: 1 }}>{dayLabel(hist[0].date, now)}</span><span>{dayLabel(hist[hist.length - 1].date, now)}</span></div>
              <p className="hint">Prompt · Completion</p>
            </div>
          ))}
          <h4>Usage by API key</h4>
          {section(report?.keys) ? <p className="hint">{section(report?.keys)}</p> : keys && (keys.rows.length === 0 ? <p className="hint">No API key usage in this period</p> : (
            <ul data-testid="usage-keys">
              {keys.rows.map((r) => (
                <li key={r.key.key_hash}>
                  <strong>{r.name}</strong> {r.reference && <code>{r.reference}</code>} {compactCount(Number(r.key.total_tokens) || 0)} tokens · {(Number(r.key.requests) || 0).toLocaleString()} requests
                  <div style={{ width: `${r.width}%`, height: 4, background: '#468' }} />
                </li>
              ))}
              {keys.more && <li className="hint">{keys.more}</li>}
            </ul>
          ))}
          <h4>Usage by agent</h4>
          {section(report?.agents) ? <p className="hint">{section(report?.agents)}</p> : agents && (agents.length === 0 ? <p className="hint">No agent usage in this period</p> : (
            <table data-testid="usage-agents">
              <thead><tr><th>Agent</th><th>Prompt</th><th>Completion</th><th>Requests</th><th>Total tokens</th></tr></thead>
              <tbody>
                {agents.map((a) => (
                  <tr key={a.id}>
                    <td>{a.name}{a.notAgent && <span className="hint"> Not an agent</span>}</td>
                    <td>{compactCount(Number(a.counts.prompt_tokens) || 0)}</td>
                    <td>{compactCount(Number(a.counts.completion_tokens) || 0)}</td>
                    <td>{(Number(a.counts.requests) || 0).toLocaleString()}</td>
                    <td>{compactCount(Number(a.counts.total_tokens) || 0)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ))}
        </>
      )}
    </div>
  );
}

// ---------------------------------------------------------------- Billing

type Source = 'summary' | 'catalog' | 'balance' | 'profile' | 'receipts' | 'transactions' | 'invoices';
const SOURCES: Record<Source, { title: string; read: (c: BackendClient) => Promise<unknown> }> = {
  summary: { title: 'Plan', read: (c) => c.agents.request({ path: '/subscriptions/summary' }) },
  catalog: { title: 'Plan catalog', read: (c) => c.agents.request({ path: '/plans' }) },
  balance: { title: 'Account balance', read: (c) => c.root.request({ path: '/api/balance' }) },
  profile: { title: 'Billing profile', read: (c) => c.agents.request({ path: '/billing/profile' }) },
  receipts: { title: 'Agent payment receipts', read: (c) => c.agents.request({ path: '/billing/payments', query: { limit: 50 } }) },
  transactions: { title: 'Account transactions', read: (c) => c.root.request({ path: '/api/tx', query: { page: 1, page_size: 50 } }) },
  invoices: { title: 'Enterprise invoices', read: (c) => c.root.request({ path: '/api/billing/invoices', query: { page: 1, page_size: 50 } }) },
};
const EMPTY: Block<unknown> = { data: null, loading: false, error: null };

export function BillingSection() {
  const { client } = useClient();
  const [view, setView] = useState<'overview' | 'activity'>('overview');
  const [blocks, setBlocks] = useState<Record<Source, Block<unknown>>>(() => Object.fromEntries(Object.keys(SOURCES).map((k) => [k, { ...EMPTY, loading: true }])) as never);
  const refresh = () => {
    if (!client) return;
    for (const key of Object.keys(SOURCES) as Source[]) {
      setBlocks((b) => ({ ...b, [key]: { ...b[key], loading: true } }));
      SOURCES[key].read(client).then(
        (data) => setBlocks((b) => ({ ...b, [key]: { data: data ?? {}, loading: false, error: null } })),
        (e) => setBlocks((b) => ({ ...b, [key]: { ...b[key], loading: false, error: detailOf(e) } })));
    }
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(refresh, [client]);
  const notice = (key: Source, title = SOURCES[key].title) => {
    const text = blockNotice(title, blocks[key]);
    return text && <p className={blocks[key].error ? 'error' : 'hint'} data-notice={key}>{text}</p>;
  };
  const summary = asObj(blocks.summary.data);
  const subs = asList(summary.subscriptions) as Subscription[];
  const ents = asList(summary.entitlements);
  const catalog = asList(blocks.catalog.data, 'plans', 'items');
  const sub = currentSubscription(subs);
  const planOf = (id: unknown) => catalog.find((p) => p.id === id || p.plan_id === id);
  const resetAt = summary.billing_reset_at ?? summary.reset_at;
  const inventory = asList(summary.slot_inventory ?? summary.inventory ?? summary.slots, 'tiers');
  const balance = asObj(blocks.balance.data);
  const currency = s(balance.currency) || 'USD';
  const decimals = typeof balance.decimals === 'number' ? balance.decimals : 2;
  const profile = asObj(blocks.profile.data);
  const web = (path: string) => client && openExternal(consolePage(client.credentials.api_base, path));
  return (
    <div data-testid="billing">
      <div className="row" role="group" aria-label="Billing view">
        <button aria-pressed={view === 'overview'} onClick={() => setView('overview')}>Overview</button>
        <button aria-pressed={view === 'activity'} onClick={() => setView('activity')}>Activity</button>
        <button onClick={refresh}>Refresh billing</button>
      </div>
      {view === 'overview' ? (
        <>
          <section aria-label="Plan">
            <h4>Plan</h4>
            {notice('summary')}
            {blocks.summary.data !== null && (sub ? (
              <p data-testid="plan">
                <strong>{s(sub.plan_name) || s(planOf(sub.plan_id)?.name) || s(summary.effective_plan_id) || s(sub.plan_id)}</strong>
                {' · '}{sub.provider ? providerLabel(sub.provider) : entitlementCount(ents.length)}
                {' · '}{subscriptionDateLine(sub, resetAt)}
                {planOf(sub.plan_id)?.price != null && <> · $ {s(planOf(sub.plan_id)!.price)} / month</>}
              </p>
            ) : <p>{s(summary.effective_plan_id) || 'No plan'} · {entitlementCount(ents.length)} · {dateLine('Billing resets', resetAt)}</p>)}
            {notice('catalog')}
          </section>
          {blocks.summary.data !== null && (
            <section aria-label="Effective capacity">
              <h4>Effective capacity</h4>
              {typeof summary.pooled_tokens_per_day === 'number' && <p>{compactCount(summary.pooled_tokens_per_day)} tokens/day</p>}
              {inventory.length === 0 ? <p className="hint">No agent capacity was returned for this billing cycle.</p> : (
                <ul>{inventory.map((t, i) => (
                  <li key={i}><strong>{capitalise(s(t.tier))}</strong> {s(t.available ?? t.free)} available · {s(t.used)} in use · {s(t.granted ?? t.total)} granted</li>
                ))}</ul>
              )}
            </section>
          )}
          {blocks.summary.data !== null && (
            <section aria-label="Subscriptions">
              <h4>Subscriptions</h4>
              {subs.length === 0 ? <p className="hint">No subscriptions were returned. Direct entitlements, if any, appear below.</p> : (
                <ul>{subs.map((x, i) => (
                  <li key={i}>
                    {s(x.plan_name) || s(planOf(x.plan_id)?.name) || s(x.plan_id)} · {providerLabel(x.provider)}
                    {typeof x.quantity === 'number' && x.quantity > 1 && ` · quantity ${x.quantity}`} · {subscriptionDateLine(x, resetAt)}
                    {' · '}{x.cancel_at_period_end ? 'Pending cancellation' : s(x.status)}
                    {x.card_last4 && <> · {s(x.card_brand) || 'Card'} ending in {x.card_last4}</>}
                  </li>
                ))}</ul>
              )}
            </section>
          )}
          {blocks.summary.data !== null && (
            <section aria-label="Entitlements">
              <h4>Entitlements</h4>
              {ents.length === 0 ? <p className="hint">No direct entitlements were returned.</p> : (
                <ul>{ents.map((x, i) => (
                  <li key={i}>{s(x.plan_name) || s(x.plan_id)} · {providerLabel(x.provider)} · {capitalise(s(x.tier))} · {dateLine('Expires', x.expires_at)} · {s(x.status)}</li>
                ))}</ul>
              )}
            </section>
          )}
          <section aria-label="Account balance">
            <h4>Account balance</h4>
            {notice('balance')}
            {blocks.balance.data !== null && (
              <dl data-testid="balance">
                <dt>Available balance</dt><dd>{money(balance.available_balance ?? balance.balance, currency, decimals)} <span className="hint">Total {money(balance.total_balance, currency, decimals)}</span></dd>
                <dt>Paid</dt><dd>{money(balance.balance, currency, decimals)}</dd>
                <dt>Rewards</dt><dd>{money(balance.rewards_balance, currency, decimals)}</dd>
                <dt>Pending reservations</dt><dd>{money(balance.pending_reservations ?? 0, currency, decimals)}</dd>
              </dl>
            )}
          </section>
          <section aria-label="Billing profile">
            <h4>Billing profile</h4>
            {notice('profile')}
            {blocks.profile.data !== null && (['name', 'company', 'country', 'tax_id'].some((k) => profile[k]) ? (
              <dl>
                {profile.name ? <><dt>Name</dt><dd>{s(profile.name)}</dd></> : null}
                {profile.company ? <><dt>Company</dt><dd>{s(profile.company)}</dd></> : null}
                {profile.country ? <><dt>Country</dt><dd>{s(profile.country)}</dd></> : null}
                {profile.tax_id ? <><dt>Tax ID</dt><dd>{s(profile.tax_id)}</dd></> : null}
              </dl>
            ) : <p className="hint">No billing profile details were returned.</p>)}
          </section>
        </>
      ) : (
        <>
          <section aria-label="Agent payment receipts">
            <h4>Agent payment receipts</h4>
            {notice('receipts')}
            {blocks.receipts.data !== null && (() => {
              const list = asList(blocks.receipts.data, 'items', 'payments');
              return list.length === 0 ? <p className="hint">No agent payment receipts were returned.</p> : (
                <ul>{list.map((r, i) => (
                  <li key={i}>{s(r.plan_id) || 'Agent payment'} · {receiptAmount(r.amount, r.provider, r.currency)} · {providerLabel(r.provider)} · {dateLine('Recorded', r.created_at)} · {s(r.status)}
                    {' '}<button className="plain" onClick={() => web(`/charge/${encodeURIComponent(s(r.id))}`)}>Open</button></li>
                ))}</ul>
              );
            })()}
          </section>
          <section aria-label="Account transactions">
            <h4>Account transactions</h4>
            {notice('transactions')}
            {blocks.transactions.data !== null && (() => {
              const list = asList(blocks.transactions.data, 'transactions');
              return list.length === 0 ? <p className="hint">No account transactions were returned.</p> : (
                <ul>{list.map((t, i) => (
                  <li key={i}>{transactionType(t.transaction_type ?? t.type)} · {s(t.amount)} USD · {s(t.status)} · {dateLine('', t.created_at).trim()}
                    {' '}<button className="plain" onClick={() => web(`/invoice/${encodeURIComponent(s(t.id))}`)}>Open</button></li>
                ))}</ul>
              );
            })()}
          </section>
          <section aria-label="Enterprise invoices">
            <h4>Enterprise invoices</h4>
            {notice('invoices')}
            {blocks.invoices.data !== null && (() => {
              const list = asList(blocks.invoices.data, 'invoices', 'items');
              return list.length === 0 ? <p className="hint">No enterprise invoices were returned. Most accounts only see these when billed by invoice.</p> : (
                <ul>{list.map((v, i) => (
                  <li key={i}>{s(v.id)} · {money(v.amount, s(v.currency) || 'USD')} · {s(v.status)} · {v.due_at ? dateLine('Due', v.due_at) : dateLine('Created', v.created_at)}
                    {' '}<button className="plain" onClick={() => web(`/invoice/${encodeURIComponent(s(v.id))}`)}>Open</button></li>
                ))}</ul>
              );
            })()}
          </section>
        </>
      )}
    </div>
  );
}

// ---------------------------------------------------------------- Feedback

/** The open conversation: the last place's agent and its stored session. */
function currentConversation(): { agentId: string | null; sessionId: string | null } {
  try {
    const place = JSON.parse(readStorage('desktop-ng-last-place') ?? 'null') as { agentId?: unknown; view?: unknown } | null;
    const agentId = place && place.view === 'chat' && typeof place.agentId === 'string' ? place.agentId : null;
    return { agentId, sessionId: agentId ? readStorage(`acp-session:${agentId}`) : null };
  } catch {
    return { agentId: null, sessionId: null };
  }
}

export function FeedbackSection() {
  const { client } = useClient();
  const [text, setText] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<{ id: string; count: number } | null>(null);
  const [picker, setPicker] = useState(0);
  const conversation = currentConversation();
  const pick = (picked: File[]) => {
    const notes: string[] = [];
    const ok: File[] = [];
    for (const f of picked) {
      const reason = checkFeedback('x', [f]);
      if (reason) notes.push(`${f.name}: ${reason}`);
      else ok.push(f);
    }
    setRefused(notes);
    setFiles((list) => [...list, ...ok].slice(0, FEEDBACK_MAX_FILES));
    setPicker((n) => n + 1);
  };
  const send = async () => {
    if (!client || !text.trim() || sending) return;
    setSending(true);
    setError(null);
    try {
      const form = new FormData();
      form.append('text', text);
      form.append('app_version', await appVersion());
      if (conversation.agentId) form.append('agent_id', conversation.agentId);
      if (conversation.sessionId) form.append('session_id', conversation.sessionId);
      for (const f of files) form.append('attachments', f, f.name);
      const r = await client.agents.request<Raw>({ method: 'POST', path: '/feedback', body: form, attempts: 1 });
      setSent({ id: s(r?.id), count: typeof r?.attachment_count === 'number' ? r.attachment_count : files.length });
    } catch (e) {
      setError(detailOf(e) || 'Bug report could not be sent.');
    } finally {
      setSending(false);
    }
  };
  if (sent) {
    return (
      <div data-testid="feedback">
        <h3>Feedback sent</h3>
        <p>Thanks — report {sent.id} was received with {sent.count} attachment(s).</p>
        <button onClick={() => {
          setSent(null);
          setText('');
          setFiles([]);
        }}>Done</button>
      </div>
    );
  }
  return (
    <div data-testid="feedback">
      <h3>Send Feedback</h3>
      <p className="hint">We value all feedback, whether it’s a bug, an idea, or a question.</p>
      <label>Your feedback <textarea placeholder="What happened? What did you expect?" value={text} onChange={(e) => setText(e.target.value)} /></label>
      <label>Attachments (optional, up to 5) <input key={picker} type="file" multiple accept="image/png,image/jpeg,image/webp,image/gif,video/mp4,video/webm,video/quicktime"
        onChange={(e) => pick([...(e.target.files ?? [])])} /></label>
      {refused.map((n) => <p key={n} className="error">{n}</p>)}
      <ul aria-label="Attachments">
        {files.map((f, i) => (
          <li key={`${f.name}-${i}`}>{f.name} <button className="plain" aria-label={`Remove ${f.name}`} onClick={() => setFiles((l) => l.filter((_, j) => j !== i))}><X size={14} aria-hidden="true" /></button></li>
        ))}
      </ul>
      {conversation.agentId && <p className="hint">Attached to your current agent and session so we can find the conversation.</p>}
      {error && <ErrorText role="alert" text={error} />}
      <button disabled={!text.trim() || sending} onClick={() => void send()}>{sending ? 'Sending…' : 'Send Feedback'}</button>
    </div>
  );
}

// ---------------------------------------------------------------- Help Center

export const TUTORIAL: Array<[string, string]> = [
  ['Agents', 'The left sidebar lists your agents. Green dot means running. Click an agent to open its chat. Use the play/stop buttons to control power — changes like desktop and routes apply on the next start.'],
  ['Chat', 'The center pane is the conversation. Tool calls, thinking, and replies stream in live. The header shows what the agent is doing right now.'],
  ['Sessions', 'Below the agents list, past sessions are grouped per agent. Click one to resume it, or start a new session with the + on the agent row.'],
  ['Activity', "The right pane's Activity tab shows the agent's live desktop preview (click it to interact), plus a feed of everything it does: tools, thinking, replies, token usage."],
  ['Files', "Browse the agent's workspace, preview files, and open them while the agent runs."],
  ['Shell & logs', "In the settings gear, the danger zone's Show reveals Logs and an interactive shell. Logs stream the runtime output; the shell is a full terminal inside the agent pod."],
  ['Desktop', 'Enable the desktop with the switch on the Activity tab, then stop and start the agent. A live preview appears — click it to take over mouse and keyboard.'],
];

export function HelpSection() {
  const [open, setOpen] = useState(false);
  return (
    <div data-testid="help">
      <div className="row"><strong style={{ flex: 1 }}>Quellan tutorial</strong><button onClick={() => setOpen(true)}>Open tutorial</button></div>
      <div className="row">
        <div style={{ flex: 1 }}><strong>Documentation</strong><p className="hint">Open the product documentation in your browser.</p></div>
        <button onClick={() => openExternal(DOCS_PAGE)}>Quellan documentation</button>
      </div>
      {open && (
        <div role="dialog" aria-label="Getting around">
          <h3>Getting around</h3>
          <dl>{TUTORIAL.map(([title, body]) => <div key={title}><dt>{title}</dt><dd>{body}</dd></div>)}</dl>
          <button onClick={() => setOpen(false)}>Close</button>
        </div>
      )}
    </div>
  );
}

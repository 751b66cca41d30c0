// Settings sections that show account data: General (identity and profile editor), Usage, Billing,
// Feedback and Help Center.
import { ErrorText } from '../ui/kit/ErrorText';
import { ErrorState, LoadingState } from '../ui/kit/states';
import { Field, FilePick, SectionCard } from '../ui/kit/Form';
import { Modal } from '../ui/kit/Modal';
import { Avatar, Box, Button, Card, Code, Flex, Grid, Heading, IconButton, Skeleton, Spinner, Text, TextArea, TextField } from '@radix-ui/themes';
import { BookOpen, ExternalLink, LogOut, Paperclip, RefreshCw, Sparkles, User, X } from 'lucide-react';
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
    <div className="kit-stack" data-testid="account">
      <Card size="2">
        <Heading as="h3" size="3" mb="3">Account</Heading>
        <Flex align="center" gap="3" wrap="wrap">
          {avatar && !avatarBroken ? <img className="account-avatar" src={avatar} alt="" width={40} height={40} onError={() => setAvatarBroken(true)} />
            : <Avatar size="3" radius="full" variant="soft" color="gray" fallback={(identity?.title ?? '').slice(0, 1).toUpperCase() || <User size={18} />} aria-hidden="true" />}
          <Box flexGrow="1" minWidth="0">
            {idState === 'loading' && !clientError && (
              <Flex direction="column" gap="2" role="status" aria-label="Loading account…"><Skeleton height="14px" width="40%" /><Skeleton height="12px" width="60%" /></Flex>
            )}
            {idState === 'none' && <Text as="p" size="2" color="gray">Account details unavailable</Text>}
            {(idState === 'error' || clientError) && (
              <ErrorText text="Couldn't load account details."> <Button size="1" variant="soft" color="gray" onClick={load}>Retry</Button></ErrorText>
            )}
            {idState === 'ok' && identity && (
              <>
                <Text as="div" size="3" weight="medium" data-testid="account-name">{identity.title}</Text>
                <Text as="p" size="2" color="gray" data-testid="account-line">{identity.line}</Text>
              </>
            )}
          </Box>
          <Button variant="soft" color="gray" onClick={onSignOut}><LogOut size={15} aria-hidden="true" />Sign out</Button>
        </Flex>
      </Card>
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
  if (!current) {
    return status ? <ErrorText text={status} /> : (
      <Card size="2" role="status" aria-label="Loading profile…">
        <Flex direction="column" gap="3"><Skeleton height="14px" width="30%" /><Skeleton height="32px" /><Skeleton height="14px" width="30%" /><Skeleton height="64px" /></Flex>
      </Card>
    );
  }
  const field = (key: 'display_name' | 'profile', label: string, empty: string) => (
    <Flex direction="column" gap="1" className="profile-field">
      <Flex align="center" justify="between" gap="2">
        <Text size="2" weight="medium">{label}</Text>
        {editing !== key && <Button size="1" variant="ghost" aria-label={`Edit ${label.toLowerCase()}`} onClick={() => setEditing(key)}>Edit</Button>}
      </Flex>
      {editing === key ? (
        key === 'profile'
          ? <TextArea aria-label={label} rows={6} maxLength={32768} value={current.profile} onChange={(e) => setDraft({ ...current, profile: e.target.value })}
              onKeyDown={(e) => e.key === 'Escape' && (setDraft(stored), setEditing(null))} />
          : <TextField.Root aria-label={label} maxLength={255} placeholder="Your name" value={current.display_name}
              onChange={(e) => setDraft({ ...current, display_name: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
                if (e.key === 'Escape') {
                  setDraft(stored);
                  setEditing(null);
                }
              }} />
      ) : <Text as="p" size="2" color={current[key] ? undefined : 'gray'} className="value" style={{ whiteSpace: 'pre-wrap' }}>{current[key] || empty}</Text>}
      {editing === key && (
        <Flex gap="2">
          <Button size="1" disabled={busy} onClick={() => void save()}>Save</Button>
          <Button size="1" variant="soft" color="gray" onClick={() => {
            setDraft(stored);
            setEditing(null);
          }}>Cancel</Button>
        </Flex>
      )}
    </Flex>
  );
  return (
    <Card size="2" data-testid="profile">
      <Flex direction="column" gap="4">
        {field('display_name', 'Display name', 'Not set')}
        {field('profile', 'Account profile', 'No profile yet.')}
        <Box><Button variant="soft" disabled={busy} onClick={() => void generate()}><Sparkles size={15} aria-hidden="true" />Generate with AI</Button></Box>
        {status && (failed ? <ErrorText role="status" text={status} /> : <Text as="p" size="2" role="status">{status}</Text>)}
        {failed && changed && <Box><Button onClick={() => void save()}>Retry save</Button></Box>}
        <Text as="p" size="1" color="gray">Stored as canonical account metadata. Coding agents read it with Vrell CLI; AI-generated profiles save when complete.</Text>
      </Flex>
    </Card>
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
    <div className="kit-stack" data-testid="usage">
      <Box>
        <Heading as="h3" size="3">Account usage</Heading>
        <Text as="p" size="2" color="gray">Token activity across this account, grouped by UTC day.</Text>
      </Box>
      <Flex gap="2" wrap="wrap" align="center" role="group" aria-label="Usage range">
        <Flex gap="1" className="kit-toggle-group">
          {RANGES.map((r) => <Button key={r.id} variant="soft" color={r.id === range ? undefined : 'gray'} aria-pressed={r.id === range} onClick={() => (r.id === range ? load(r.id) : setRange(r.id))}>{r.label}</Button>)}
        </Flex>
        <span style={{ flex: 1 }} />
        <Button variant="soft" color="gray" onClick={() => load(range)}><RefreshCw size={14} aria-hidden="true" />Refresh usage</Button>
        <Button variant="soft" color="gray" onClick={() => client && openExternal(consolePage(client.credentials.api_base, '/keys'))}>Manage API keys <ExternalLink size={14} aria-hidden="true" /></Button>
      </Flex>
      {failed ? (
        <ErrorState title="Usage unavailable" action={<Button size="1" variant="soft" color="gray" onClick={() => load(range)}>Retry</Button>}>We couldn't load usage right now. Try again later.</ErrorState>
      ) : (
        <>
          {report && isPartial(report) && !loading && <Text as="p" size="2" color="gray" role="status">{PARTIAL}</Text>}
          <Grid columns={{ initial: '1', xs: '3' }} gap="3" data-testid="usage-cards">
            <Card className="stat-card"><Text as="span" size="2" color="gray">Tokens</Text> <Skeleton loading={loading}><strong>{loading ? 'Loading' : sum ? compactCount(sum.tokens) : 'Unavailable'}</strong></Skeleton> <span className="hint">{period}</span></Card>
            <Card className="stat-card"><Text as="span" size="2" color="gray">Requests</Text> <Skeleton loading={loading}><strong>{loading ? 'Loading' : sum ? sum.requests.toLocaleString() : 'Unavailable'}</strong></Skeleton> <span className="hint">{period}</span></Card>
            <Card className="stat-card"><Text as="span" size="2" color="gray">API keys used</Text> <Skeleton loading={loading}><strong>{loading ? 'Loading' : report?.keys ? keysUsed(report.keys) : 'Unavailable'}</strong></Skeleton> <span className="hint">{period}</span></Card>
          </Grid>
          <SectionCard title="Token usage">
          {section(hist) ? <UsagePending text={section(hist)!} /> : hist && (max === 0 ? <Text as="p" size="2" color="gray">No token usage in this period</Text> : (
            <div>
              <div className="usage-chart" style={{ display: 'flex', gap: 2, alignItems: 'flex-end', height: 120 }} data-testid="usage-chart">
                {hist.map((d) => {
                  const b = bar(d, max);
                  return (
                    <div key={d.date} title={dayTooltip(d, now)} data-height={b.height.toFixed(2)} style={{ flex: 1, height: `${b.height}%`, display: 'flex', flexDirection: 'column' }}>
                      <div style={{ height: `${b.height ? (b.completion / b.height) * 100 : 0}%`, background: 'var(--accent-6)', borderRadius: '2px 2px 0 0' }} />
                      <div style={{ height: `${b.height ? (b.prompt / b.height) * 100 : 0}%`, background: 'var(--accent-9)' }} />
                    </div>
                  );
                })}
              </div>
              <Flex className="hint" mt="1" style={{ fontSize: 'var(--font-size-1)' }}><span style={{ flex: 1 }}>{dayLabel(hist[0].date, now)}</span><span>{dayLabel(hist[hist.length - 1].date, now)}</span></Flex>
              <Text as="p" size="1" color="gray" mt="1">Prompt · Completion</Text>
            </div>
          ))}
          </SectionCard>
          <SectionCard title="Usage by API key">
          {section(report?.keys) ? <UsagePending text={section(report?.keys)!} /> : keys && (keys.rows.length === 0 ? <Text as="p" size="2" color="gray">No API key usage in this period</Text> : (
            <ul className="kit-rows" data-testid="usage-keys">
              {keys.rows.map((r) => (
                <li key={r.key.key_hash} style={{ display: 'block' }}>
                  <strong>{r.name}</strong> {r.reference && <Code>{r.reference}</Code>} {compactCount(Number(r.key.total_tokens) || 0)} tokens · {(Number(r.key.requests) || 0).toLocaleString()} requests
                  <div style={{ width: `${r.width}%`, height: 4, marginTop: 6, borderRadius: 2, background: 'var(--accent-9)' }} />
                </li>
              ))}
              {keys.more && <li className="hint">{keys.more}</li>}
            </ul>
          ))}
          </SectionCard>
          <SectionCard title="Usage by agent">
          {section(report?.agents) ? <UsagePending text={section(report?.agents)!} /> : agents && (agents.length === 0 ? <Text as="p" size="2" color="gray">No agent usage in this period</Text> : (
            <div className="table-scroll" tabIndex={0} role="region" aria-label="Usage by agent table"><table data-testid="usage-agents">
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
            </table></div>
          ))}
          </SectionCard>
        </>
      )}
    </div>
  );
}

/** A usage block that is loading (skeleton rows) or unavailable (its plain line). */
function UsagePending({ text }: { text: string }) {
  return text === 'Loading usage…' ? <LoadingState rows={2} label={text} /> : <Text as="p" size="2" color="gray">{text}</Text>;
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
    if (!text) return text;
    if (blocks[key].error) return <ErrorText text={text} data-notice={key} />;
    return (
      <Flex align="center" gap="2" mb="2" data-notice={key}>
        {blocks[key].loading && <Spinner size="1" />}<Text size="2" color="gray">{text}</Text>
      </Flex>
    );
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
    <div className="kit-stack" data-testid="billing">
      <Flex gap="2" wrap="wrap" align="center" role="group" aria-label="Billing view">
        <Flex gap="1" className="kit-toggle-group">
          <Button variant="soft" color={view === 'overview' ? undefined : 'gray'} aria-pressed={view === 'overview'} onClick={() => setView('overview')}>Overview</Button>
          <Button variant="soft" color={view === 'activity' ? undefined : 'gray'} aria-pressed={view === 'activity'} onClick={() => setView('activity')}>Activity</Button>
        </Flex>
        <span style={{ flex: 1 }} />
        <Button variant="soft" color="gray" onClick={refresh}><RefreshCw size={14} aria-hidden="true" />Refresh billing</Button>
      </Flex>
      {view === 'overview' ? (
        <>
          <SectionCard aria-label="Plan" title="Plan">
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
          </SectionCard>
          {blocks.summary.data !== null && (
            <SectionCard aria-label="Effective capacity" title="Effective capacity">
              {typeof summary.pooled_tokens_per_day === 'number' && <p>{compactCount(summary.pooled_tokens_per_day)} tokens/day</p>}
              {inventory.length === 0 ? <p className="hint" style={{ margin: 0 }}>No agent capacity was returned for this billing cycle.</p> : (
                <ul className="kit-rows kit-lines">{inventory.map((t, i) => (
                  <li key={i}><strong>{capitalise(s(t.tier))}</strong> {s(t.available ?? t.free)} available · {s(t.used)} in use · {s(t.granted ?? t.total)} granted</li>
                ))}</ul>
              )}
            </SectionCard>
          )}
          {blocks.summary.data !== null && (
            <SectionCard aria-label="Subscriptions" title="Subscriptions">
              {subs.length === 0 ? <p className="hint" style={{ margin: 0 }}>No subscriptions were returned. Direct entitlements, if any, appear below.</p> : (
                <ul className="kit-rows kit-lines">{subs.map((x, i) => (
                  <li key={i}>
                    {s(x.plan_name) || s(planOf(x.plan_id)?.name) || s(x.plan_id)} · {providerLabel(x.provider)}
                    {typeof x.quantity === 'number' && x.quantity > 1 && ` · quantity ${x.quantity}`} · {subscriptionDateLine(x, resetAt)}
                    {' · '}{x.cancel_at_period_end ? 'Pending cancellation' : s(x.status)}
                    {x.card_last4 && <> · {s(x.card_brand) || 'Card'} ending in {x.card_last4}</>}
                  </li>
                ))}</ul>
              )}
            </SectionCard>
          )}
          {blocks.summary.data !== null && (
            <SectionCard aria-label="Entitlements" title="Entitlements">
              {ents.length === 0 ? <p className="hint" style={{ margin: 0 }}>No direct entitlements were returned.</p> : (
                <ul className="kit-rows kit-lines">{ents.map((x, i) => (
                  <li key={i}>{s(x.plan_name) || s(x.plan_id)} · {providerLabel(x.provider)} · {capitalise(s(x.tier))} · {dateLine('Expires', x.expires_at)} · {s(x.status)}</li>
                ))}</ul>
              )}
            </SectionCard>
          )}
          <SectionCard aria-label="Account balance" title="Account balance">
            {notice('balance')}
            {blocks.balance.data !== null && (
              <dl className="kit-kv" data-testid="balance">
                <dt>Available balance</dt><dd>{money(balance.available_balance ?? balance.balance, currency, decimals)} <span className="hint">Total {money(balance.total_balance, currency, decimals)}</span></dd>
                <dt>Paid</dt><dd>{money(balance.balance, currency, decimals)}</dd>
                <dt>Rewards</dt><dd>{money(balance.rewards_balance, currency, decimals)}</dd>
                <dt>Pending reservations</dt><dd>{money(balance.pending_reservations ?? 0, currency, decimals)}</dd>
              </dl>
            )}
          </SectionCard>
          <SectionCard aria-label="Billing profile" title="Billing profile">
            {notice('profile')}
            {blocks.profile.data !== null && (['name', 'company', 'country', 'tax_id'].some((k) => profile[k]) ? (
              <dl className="kit-kv">
                {profile.name ? <><dt>Name</dt><dd>{s(profile.name)}</dd></> : null}
                {profile.company ? <><dt>Company</dt><dd>{s(profile.company)}</dd></> : null}
                {profile.country ? <><dt>Country</dt><dd>{s(profile.country)}</dd></> : null}
                {profile.tax_id ? <><dt>Tax ID</dt><dd>{s(profile.tax_id)}</dd></> : null}
              </dl>
            ) : <p className="hint" style={{ margin: 0 }}>No billing profile details were returned.</p>)}
          </SectionCard>
        </>
      ) : (
        <>
          <SectionCard aria-label="Agent payment receipts" title="Agent payment receipts">
            {notice('receipts')}
            {blocks.receipts.data !== null && (() => {
              const list = asList(blocks.receipts.data, 'items', 'payments');
              return list.length === 0 ? <p className="hint" style={{ margin: 0 }}>No agent payment receipts were returned.</p> : (
                <ul className="kit-rows kit-lines">{list.map((r, i) => (
                  <li key={i}>{s(r.plan_id) || 'Agent payment'} · {receiptAmount(r.amount, r.provider, r.currency)} · {providerLabel(r.provider)} · {dateLine('Recorded', r.created_at)} · {s(r.status)}
                    {' '}<Button size="1" variant="ghost" onClick={() => web(`/charge/${encodeURIComponent(s(r.id))}`)}>Open</Button></li>
                ))}</ul>
              );
            })()}
          </SectionCard>
          <SectionCard aria-label="Account transactions" title="Account transactions">
            {notice('transactions')}
            {blocks.transactions.data !== null && (() => {
              const list = asList(blocks.transactions.data, 'transactions');
              return list.length === 0 ? <p className="hint" style={{ margin: 0 }}>No account transactions were returned.</p> : (
                <ul className="kit-rows kit-lines">{list.map((t, i) => (
                  <li key={i}>{transactionType(t.transaction_type ?? t.type)} · {s(t.amount)} USD · {s(t.status)} · {dateLine('', t.created_at).trim()}
                    {' '}<Button size="1" variant="ghost" onClick={() => web(`/invoice/${encodeURIComponent(s(t.id))}`)}>Open</Button></li>
                ))}</ul>
              );
            })()}
          </SectionCard>
          <SectionCard aria-label="Enterprise invoices" title="Enterprise invoices">
            {notice('invoices')}
            {blocks.invoices.data !== null && (() => {
              const list = asList(blocks.invoices.data, 'invoices', 'items');
              return list.length === 0 ? <p className="hint" style={{ margin: 0 }}>No enterprise invoices were returned. Most accounts only see these when billed by invoice.</p> : (
                <ul className="kit-rows kit-lines">{list.map((v, i) => (
                  <li key={i}>{s(v.id)} · {money(v.amount, s(v.currency) || 'USD')} · {s(v.status)} · {v.due_at ? dateLine('Due', v.due_at) : dateLine('Created', v.created_at)}
                    {' '}<Button size="1" variant="ghost" onClick={() => web(`/invoice/${encodeURIComponent(s(v.id))}`)}>Open</Button></li>
                ))}</ul>
              );
            })()}
          </SectionCard>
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
      <Card size="2" data-testid="feedback">
        <Heading as="h3" size="3" mb="2">Feedback sent</Heading>
        <Text as="p" size="2" mb="3">Thanks — report {sent.id} was received with {sent.count} attachment(s).</Text>
        <Button onClick={() => {
          setSent(null);
          setText('');
          setFiles([]);
        }}>Done</Button>
      </Card>
    );
  }
  return (
    <Card size="2" data-testid="feedback">
      <Heading as="h3" size="3">Send Feedback</Heading>
      <Text as="p" size="2" color="gray" mb="3">We value all feedback, whether it’s a bug, an idea, or a question.</Text>
      <Flex direction="column" gap="3">
        <Field label="Your feedback"><TextArea rows={6} placeholder="What happened? What did you expect?" value={text} onChange={(e) => setText(e.target.value)} /></Field>
        <Box>
          <FilePick key={picker} label="Attachments (optional, up to 5)" multiple accept="image/png,image/jpeg,image/webp,image/gif,video/mp4,video/webm,video/quicktime"
            onChange={(e) => pick([...(e.target.files ?? [])])} />
        </Box>
        {refused.map((n) => <ErrorText key={n} text={n} />)}
        <ul className="kit-rows" aria-label="Attachments">
          {files.map((f, i) => (
            <li key={`${f.name}-${i}`}><Paperclip size={14} aria-hidden="true" /><span className="kit-row-main">{f.name}</span> <IconButton size="1" variant="ghost" color="gray" aria-label={`Remove ${f.name}`} onClick={() => setFiles((l) => l.filter((_, j) => j !== i))}><X size={14} aria-hidden="true" /></IconButton></li>
          ))}
        </ul>
        {conversation.agentId && <Text as="p" size="1" color="gray">Attached to your current agent and session so we can find the conversation.</Text>}
        {error && <ErrorText role="alert" text={error} />}
        <Box><Button disabled={!text.trim() || sending} onClick={() => void send()}>{sending ? 'Sending…' : 'Send Feedback'}</Button></Box>
      </Flex>
    </Card>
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
    <div className="kit-stack" data-testid="help">
      <Card size="2">
        <Flex align="center" gap="3" wrap="wrap">
          <BookOpen size={20} aria-hidden="true" />
          <Text as="div" size="2" weight="medium" style={{ flex: 1 }}>Quellan tutorial</Text>
          <Button variant="soft" onClick={() => setOpen(true)}>Open tutorial</Button>
        </Flex>
      </Card>
      <Card size="2">
        <Flex align="center" gap="3" wrap="wrap">
          <Box style={{ flex: '1 1 200px' }}>
            <Text as="div" size="2" weight="medium">Documentation</Text>
            <Text as="p" size="2" color="gray">Open the product documentation in your browser.</Text>
          </Box>
          <Button variant="soft" color="gray" onClick={() => openExternal(DOCS_PAGE)}>Quellan documentation <ExternalLink size={14} aria-hidden="true" /></Button>
        </Flex>
      </Card>
      {open && <TutorialDialog onClose={() => setOpen(false)} />}
    </div>
  );
}

/** The tutorial, "Getting around": opened from the Help Center and the account menu's Help. */
export function TutorialDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal label="Getting around" onClose={onClose} testId="tutorial">
      <Flex direction="column" gap="3" className="modal-body">
        <Heading as="h3" size="4">Getting around</Heading>
        <dl className="kit-kv">{TUTORIAL.map(([title, body]) => <div key={title} style={{ display: 'contents' }}><dt>{title}</dt><dd>{body}</dd></div>)}</dl>
        <div className="kit-dialog-actions"><Button variant="soft" color="gray" onClick={onClose}>Close</Button></div>
      </Flex>
    </Modal>
  );
}

// The Billing section of Settings: the subscription, entitlements, blocks and transactions, each read
// on its own.
import { ErrorText } from '../kit/ErrorText';
import { SectionCard } from '../kit/Form';
import { Button, Card, Flex, Spinner, Text } from '@radix-ui/themes';
import { RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { type BackendClient } from '../api/client';
import { consolePage } from '../api/endpoints';
import { compactCount } from '../rules/text';
import { blockNotice, capitalise, currentSubscription, dateLine, entitlementCount, money, providerLabel, receiptAmount, subscriptionDateLine, transactionType, type Block, type Subscription } from './billing';
import { detailOf, openExternal, useClient, asObj, asList, s } from './section_shared';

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

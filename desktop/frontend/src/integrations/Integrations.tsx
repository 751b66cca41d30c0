// Settings → Integrations: the connected and available providers, the marketplace, a provider's
// detail with its consent, account and disconnect actions, and Gmail by app password.
import { ErrorText } from '../kit/ErrorText';
import { EmptyState, LoadingState } from '../kit/states';
import { Field } from '../kit/Form';
import { Avatar, Badge, Box, Button, Card, Checkbox, Code, Flex, Heading, Link, Select, Text, TextField } from '@radix-ui/themes';
import { ArrowLeft, ExternalLink, Plug, Search, Store } from 'lucide-react';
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
        <Heading as="h3" size="4" mb="2">{TEXT.heading}</Heading>
        <ErrorText role="alert" text={failure.text} />
        {failure.signOut && <Button onClick={onSignOut}>Sign out</Button>}
        {failure.details && <details className="details"><summary>Technical details</summary><pre className="details-text">{failure.details}</pre></details>}
      </section>
    );
  }
  if (!states) return <section aria-label="Integrations"><Heading as="h3" size="4" mb="2">{TEXT.heading}</Heading><LoadingState rows={4} label={TEXT.loading} /></section>;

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
      <li key={s.name} data-provider={s.name}>
        <ProviderIcon state={s} />
        <Box className="kit-row-main">
          <Text as="div" size="2" weight="medium">{displayName(s)}</Text>
          <Text as="div" size="1" color="gray" data-testid="provider-status">{statusText(s, pending[s.name], true)}</Text>
        </Box>
        {action && <Button size="1" variant="soft" onClick={() => setView({ kind: 'detail', name: s.name, from: 'list' })} aria-label={`${action} ${displayName(s)}`}>{action}</Button>}
      </li>
    );
  };
  return (
    <section aria-label="Integrations" data-testid="integrations">
      <Flex align="center" justify="between" gap="2" wrap="wrap" mb="1">
        <Heading as="h3" size="4">{TEXT.heading}</Heading>
        <Button variant="soft" onClick={() => setView({ kind: 'market' })}><Store size={15} aria-hidden="true" />Marketplace</Button>
      </Flex>
      <Text as="p" size="2" color="gray" mb="3">{TEXT.intro}</Text>
      {states.length === 0 && <EmptyState title={TEXT.empty} icon={<Plug size={22} />} />}
      {connected.length > 0 && <Card size="2" mb="3"><Heading as="h4" size="2" mb="1">Connected</Heading><ul className="kit-rows" aria-label="Connected">{connected.map(row)}</ul></Card>}
      {availableList.length > 0 && <Card size="2"><Heading as="h4" size="2" mb="1">Available</Heading><ul className="kit-rows" aria-label="Available">{availableList.map(row)}</ul></Card>}
    </section>
  );
}

// The kit's select takes no empty value: "All categories" and "Select an account" stand as these.
const ALL_CATEGORIES = '__all';
const NO_ACCOUNT = '__none';

function Marketplace({ states, pending, onBack, onOpen }: {
  states: IntegrationState[]; pending: Record<string, Pending>; onBack: () => void; onOpen: (name: string) => void;
}) {
  const [filter, setFilter] = useState<MarketFilter>({ scope: 'discover', search: '', category: null });
  const shown = marketplace(states, filter);
  const connectedCount = states.filter((s) => s.connected).length;
  return (
    <section aria-label="Marketplace" data-testid="marketplace">
      <BackButton onClick={onBack}>Back to Integrations</BackButton>
      <Heading as="h3" size="4" mb="3">Marketplace <Text size="2" color="gray" weight="regular">{connectedCount} connected</Text></Heading>
      <Flex gap="2" wrap="wrap" align="center" mb="3" className="market-filters">
        <Flex gap="1" className="kit-toggle-group">
          {(['discover', 'connected'] as const).map((scope) => (
            <Button key={scope} variant="soft" color={filter.scope === scope ? undefined : 'gray'} aria-pressed={filter.scope === scope}
              onClick={() => setFilter({ ...filter, scope })}>{scope === 'discover' ? 'Discover' : 'Connected'}</Button>
          ))}
        </Flex>
        <TextField.Root className="market-search" aria-label="Search connectors" placeholder="Search connectors" value={filter.search} onChange={(e) => setFilter({ ...filter, search: e.target.value })}>
          <TextField.Slot><Search size={14} aria-hidden="true" /></TextField.Slot>
        </TextField.Root>
        <Select.Root value={filter.category ?? ALL_CATEGORIES} onValueChange={(v) => setFilter({ ...filter, category: v === ALL_CATEGORIES ? null : v })}>
          <Select.Trigger aria-label="Category" />
          <Select.Content position="popper">
            <Select.Item value={ALL_CATEGORIES}>All categories</Select.Item>
            {categoriesOf(states).filter((c) => c && c !== ALL_CATEGORIES).map((c) => <Select.Item key={c} value={c}>{c}</Select.Item>)}
          </Select.Content>
        </Select.Root>
      </Flex>
      <Heading as="h4" size="2" mb="1">{filter.scope === 'connected' ? 'Connected connectors' : 'Connectors'} <Badge color="gray" radius="full">{shown.length}</Badge></Heading>
      {shown.length === 0 && (
        <EmptyState title={marketEmptyText(filter, connectedCount)} icon={<Store size={22} />}
          action={<Button variant="soft" onClick={() => setFilter({ scope: 'discover', search: '', category: null })}>Browse all connectors</Button>} />
      )}
      <ul className="kit-rows">
        {shown.map((s) => {
          const action = actionLabel(s, pending[s.name]);
          return (
            <li key={s.name} data-provider={s.name}>
              <ProviderIcon state={s} />
              <Box className="kit-row-main">
                <Text as="div" size="2" weight="medium">{displayName(s)}</Text>
                <Text as="div" size="1" color="gray">{statusText(s, pending[s.name])}</Text>
              </Box>
              {action ? <Button size="1" variant="soft" onClick={() => onOpen(s.name)}>{action}</Button> : <Text size="1" color="gray">Unavailable</Text>}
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
      <BackButton onClick={back}>{backLabel}</BackButton>
      <Flex align="center" gap="3" mb="2">
        <ProviderIcon state={state} size="3" />
        <Box minWidth="0">
          <Heading as="h3" size="4">{name}</Heading>
          <Text as="p" size="2" color="gray" data-testid="detail-status">{status}{verified ? TEXT.verified : ''}</Text>
        </Box>
      </Flex>
      {busy && <Text as="p" size="1" color="gray" role="status">Updating {name}</Text>}
      {state.description && <Text as="p" size="2" color="gray" mb="1">{state.description}</Text>}
      {(state.categories ?? []).length > 0 && <Text as="p" size="1" color="gray" mb="2">{state.categories!.join(' · ')}</Text>}
      <Flex gap="2" wrap="wrap" my="3" align="center">
        {state.docs_url && <Button variant="soft" color="gray" onClick={() => void openExternal(state.docs_url!).catch(() => {})}>Docs <ExternalLink size={13} aria-hidden="true" /></Button>}
        {buttons.connect && state.backend_available !== false && <Button disabled={busy} onClick={() => void connect(false)}>{buttons.connect}</Button>}
        {buttons.reconnect && <Button variant="soft" disabled={busy} onClick={() => void connect(true)}>Reconnect</Button>}
        {buttons.refresh && <Button variant="soft" color="gray" disabled={busy} onClick={() => void refresh()}>Refresh accounts</Button>}
      </Flex>
      {pending?.kind === 'new' && (
        <Card size="2" mb="3" data-testid="finish">
          <Text as="p" size="2" weight="medium">{TEXT.finishTitle}</Text>
          <Text as="p" size="2" color="gray" my="2">Authorize {name} in the browser window that just opened. Quellan will check the saved connection only when you confirm below.</Text>
          <Button disabled={busy} onClick={() => void complete()}>I've connected</Button>
        </Card>
      )}
      {pending?.kind === 'reconnect' && (
        <Text as="p" size="2" color="gray" mb="2">Reconnect opened for {state.name === GITHUB ? 'GitHub' : pending.connectionId}. Finish in the provider's browser flow, then refresh accounts. An existing account does not prove reconnect completion.</Text>
      )}
      {buttons.importGuide && (
        <Card size="2" mb="3">
          <Button variant="soft" disabled={busy} onClick={() => void refresh()}>Import credentials</Button>
          <Text as="p" size="1" color="gray" mt="2">Use the CLI: <Code>vrell integrations import {state.name} --file /path/to/credentials.json</Code></Text>
          <Text as="p" size="1" color="gray">For replacement, add <Code>--connection ACCOUNT_ID</Code>.</Text>
        </Card>
      )}
      {buttons.accounts && (
        <Card size="2" mb="3">
          <Heading as="h4" size="2" mb="2">Accounts</Heading>
          <Flex gap="2" wrap="wrap" align="center">
            <Select.Root value={selected ?? NO_ACCOUNT} onValueChange={(v) => setSelected(v === NO_ACCOUNT ? null : v)}>
              <Select.Trigger aria-label="Select an account" />
              <Select.Content position="popper">
                <Select.Item value={NO_ACCOUNT}>Select an account</Select.Item>
                {state.connections.filter((c) => c.connection_id && c.connection_id !== NO_ACCOUNT).map((c) => <Select.Item key={c.connection_id} value={c.connection_id}>{accountLabel(c)}</Select.Item>)}
              </Select.Content>
            </Select.Root>
            {naming === null
              ? <Button variant="soft" color="gray" disabled={busy || !selected} onClick={() => setNaming(state.connections.find((c) => c.connection_id === selected)?.label ?? '')}>Name</Button>
              : <TextField.Root autoFocus aria-label="Name" maxLength={80} placeholder="e.g. work, personal" value={naming}
                onChange={(e) => setNaming(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void rename(naming);
                  if (e.key === 'Escape') setNaming(null);
                }} />}
          </Flex>
        </Card>
      )}
      {buttons.githubMultiple && <Text as="p" size="1" color="gray" mb="2">{TEXT.githubMultiple}</Text>}
      {buttons.disconnect && (
        <Box mt="2">
          <Button variant="soft" color="red" disabled={busy} onClick={() => void remove()}>Disconnect {name}</Button>
          <Text as="p" size="1" color="gray" mt="1">{TEXT.disconnectNote}</Text>
        </Box>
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
      <BackButton onClick={back}>{backLabel}</BackButton>
      <Flex align="center" gap="3" mb="3">
        <ProviderIcon state={state} size="3" />
        <Box minWidth="0">
          <Heading as="h3" size="4">{state.connected ? 'Gmail' : 'Connect Gmail'}</Heading>
          <Text as="p" size="2" color="gray">{state.connected ? `Connected · ${label}` : 'Read and draft mail for you'}</Text>
        </Box>
      </Flex>
      {state.backend_available === false && <ErrorText text={TEXT.unavailable} />}
      {!state.connected ? (
        <Card asChild size="2" mb="3">
          <form onSubmit={(e) => { e.preventDefault(); submit(); }}>
            <Flex direction="column" gap="3">
              <Field label="Gmail address"><TextField.Root value={address} onChange={(e) => setAddress(e.target.value)} autoComplete="email" /></Field>
              <Field label="App password"><TextField.Root type="password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="off" /></Field>
              <Text as="p" size="1" color="gray">Not your normal password. Make a 16-letter app password on{' '}
                <Link href={GOOGLE_APP_PASSWORDS} onClick={(e) => { e.preventDefault(); void openExternal(GOOGLE_APP_PASSWORDS).catch(() => {}); }}>Google’s app password page</Link>
                . It needs 2-Step Verification turned on.</Text>
              <Text as="p" size="1" color="gray">Your agent never sees this password.</Text>
              <Box><Button type="submit" disabled={Boolean(busy)}>{busy ?? 'Connect Gmail'}</Button></Box>
            </Flex>
          </form>
        </Card>
      ) : (
        <Card size="2" mb="3">
          <Text as="label" size="2">
            <Flex gap="2" align="start">
              <Checkbox mt="1" checked={draftsOnly} disabled={Boolean(busy)} onCheckedChange={(checked) => {
                const next = checked === true;
                void act('Updating…', async () => {
                  await gmail.settings(client, next);
                  setDraftsOnly(next);
                  setNote(next ? GMAIL_TEXT.draftsOn : GMAIL_TEXT.draftsOff);
                });
              }} />
              Drafts only (your agent can’t send, even with your approval)
            </Flex>
          </Text>
          {busy === 'Updating…' && <Text size="1" color="gray">Updating…</Text>}
          <Flex gap="2" wrap="wrap" mt="3">
            <Button variant="soft" disabled={Boolean(busy)} onClick={() => void act('Testing…', async () => {
              const r = await gmail.test(client);
              setNote(`Signed in to ${r?.address ?? ''}.`);
            })}>{busy === 'Testing…' ? 'Testing…' : 'Test'}</Button>
            <Button variant="soft" color="red" disabled={Boolean(busy)} onClick={() => void act('Removing…', async () => {
              await gmail.remove(client);
              setRemoved(true);
              await reload();
            })}>{busy === 'Removing…' ? 'Removing…' : 'Remove'}</Button>
          </Flex>
        </Card>
      )}
      <Text as="p" size="1" color="gray" mb="2">{GMAIL_TEXT.approval}</Text>
      {note && <Text as="p" size="2" role="status">{note}</Text>}
      {removed && (
        <Text as="p" size="2" role="status">{GMAIL_TEXT.removed}{' '}
          <Link href={GOOGLE_APP_PASSWORDS} onClick={(e) => { e.preventDefault(); void openExternal(GOOGLE_APP_PASSWORDS).catch(() => {}); }}>Open Google’s app password page</Link>
        </Text>
      )}
      {error && <ErrorText role="alert" text={error} />}
    </section>
  );
}

function BackButton({ onClick, children }: { onClick: () => void; children: string }) {
  return <Box mb="3"><Button variant="ghost" color="gray" onClick={onClick}><ArrowLeft size={15} aria-hidden="true" />{children}</Button></Box>;
}

/** A provider's icon, or its initial when it has none. */
function ProviderIcon({ state, size = '2' }: { state: IntegrationState; size?: '2' | '3' }) {
  return <Avatar size={size} radius="medium" variant="soft" color="gray" src={state.icon_url || undefined} fallback={displayName(state).slice(0, 1).toUpperCase() || '?'} aria-hidden="true" />;
}

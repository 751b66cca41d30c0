// The General section of Settings: the account's identity and the profile editor.
import { ErrorText } from '../kit/ErrorText';
import { Avatar, Box, Button, Card, Flex, Heading, Skeleton, Text, TextArea, TextField } from '@radix-ui/themes';
import { LogOut, Sparkles, User } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { type BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { currentAccountGeneration } from '../desktop/commands';
import { identityLines, draftProfile, type Identity } from './account';
import { detailOf, useClient, s, type Raw } from './section_shared';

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

// The room inspector: tabs (Sessions, Room brief, Room settings, Agents, People) with arrow-key
// navigation, the owner's brief and limit editing for the room or one conversation, inviting a
// person to this conversation only, and removing a person from the room.
import { ErrorText } from '../kit/ErrorText';
import { Field } from '../kit/Form';
import { AgentAvatar } from '../kit/AgentAvatar';
import { Badge, Box, Button, Card, Checkbox, Flex, Heading, Tabs, Text, TextArea, TextField } from '@radix-ui/themes';
import { ArrowLeft, MessageSquare, Pencil, User, UserMinus, UserPlus } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { checkRoom } from '../rules/rooms';
import {
  enrollMember, grantConversation, listGrants, patchRoom, patchSessionBudgets, revokeGrant, type Grant, type RoomRecord, type RoomSession,
} from './api';
import {
  briefBody, briefForm, INSPECTOR_TEXT, memberGrant, personLabel, roomTitle, settingsSummary, validEmail, type BriefForm, type InspectorTab,
} from './rules';
import './rooms.css';

export interface InspectorProps {
  client: BackendClient;
  room: RoomRecord;
  sessions: RoomSession[];
  current: RoomSession | null;
  owner: boolean;
  me: string | null;
  roster?: AgentSummary[];
  onSelect(sessionId: string): void;
  onOpenAgent?(agentId: string): void;
  onChanged(): void;
}

/** The inspector's frame: a card beside the conversation, named by its heading. */
function Panel({ label, children }: { label: string; children: ReactNode }) {
  return (
    <Card asChild size="2" className="room-inspector">
      <aside aria-label={label}>{children}</aside>
    </Card>
  );
}

// A tab's value is part of element ids, which may not hold spaces.
const slug = (tab: InspectorTab) => tab.toLowerCase().replace(/ /g, '-');

export function RoomInspector(props: InspectorProps) {
  const { room, sessions, current, owner, roster = [] } = props;
  const [tab, setTab] = useState<InspectorTab>('Sessions');
  const [editing, setEditing] = useState(false);
  const [inviting, setInviting] = useState(false);
  if (editing) return <EditRoom {...props} onDone={() => setEditing(false)} />;
  if (inviting && current) return <Invite {...props} session={current} onDone={() => setInviting(false)} />;
  // The brief is the parent room's; the limits in force are the conversation's.
  const brief = room;
  const limits = current ?? room;
  const hasBrief = Boolean(brief.purpose?.trim() || brief.style?.trim() || (brief.rules ?? []).length);
  return (
    <Panel label={INSPECTOR_TEXT.title}>
      <Heading as="h4" size="2" mb="2">{INSPECTOR_TEXT.title}</Heading>
      <Tabs.Root value={slug(tab)} onValueChange={(v) => setTab(INSPECTOR_TEXT.tabs.find((t) => slug(t) === v) ?? 'Sessions')}>
        <Tabs.List size="1" aria-label={INSPECTOR_TEXT.title} className="room-inspector-tabs">
          {INSPECTOR_TEXT.tabs.map((t) => <Tabs.Trigger key={t} value={slug(t)}>{t}</Tabs.Trigger>)}
        </Tabs.List>
        <Box pt="3">
          <Tabs.Content value={slug('Sessions')}>
            <ul className="room-inspector-rows">{sessions.map((s) => {
              const here = s.session_id === current?.session_id;
              return (
                <li key={s.session_id}>
                  <Button variant="ghost" color="gray" highContrast={here} className="room-inspector-row" aria-current={here || undefined}
                    onClick={() => props.onSelect(s.session_id)}>
                    <MessageSquare size={14} aria-hidden="true" /><span className="room-inspector-row-text">{roomTitle(s.title)}</span>
                  </Button>
                  {here && <Badge size="1" variant="soft">Current</Badge>}
                </li>
              );
            })}</ul>
          </Tabs.Content>
          <Tabs.Content value={slug('Room brief')}>
            {hasBrief ? (
              <Flex direction="column" gap="2" className="room-brief">
                {brief.purpose?.trim() && <Text as="p" size="2">{brief.purpose}</Text>}
                {brief.style?.trim() && <Text as="p" size="2" color="gray">{brief.style}</Text>}
                {(brief.rules ?? []).length > 0 && <ul className="room-brief-rules">{(brief.rules ?? []).map((r, i) => <li key={i}><Text size="2">{r}</Text></li>)}</ul>}
              </Flex>
            ) : <Text as="p" size="2" color="gray">{INSPECTOR_TEXT.noBrief}</Text>}
          </Tabs.Content>
          <Tabs.Content value={slug('Room settings')}>
            <Text as="p" size="2" data-testid="room-settings">{settingsSummary(limits.agent_turn_limit ?? null, limits.token_limit ?? null)}</Text>
          </Tabs.Content>
          <Tabs.Content value={slug('Agents')}>
            <ul className="room-inspector-rows">{(current?.agents ?? []).map((a) => (
              <li key={a.agent_id}>
                <Button variant="ghost" color="gray" highContrast className="room-inspector-row" onClick={() => props.onOpenAgent?.(a.agent_id)}>
                  <AgentAvatar agent={roster.find((r) => r.id === a.agent_id) ?? { id: a.agent_id, name: a.name, meta: null, avatar_url: null }} size={20} />
                  <span className="room-inspector-row-text">{a.name}</span>
                </Button>
              </li>
            ))}</ul>
          </Tabs.Content>
          <Tabs.Content value={slug('People')}>
            <People {...props} onInvite={() => setInviting(true)} />
          </Tabs.Content>
        </Box>
      </Tabs.Root>
      {owner && (
        <Box mt="3">
          <Button variant="soft" color="gray" onClick={() => setEditing(true)}><Pencil size={14} aria-hidden="true" />Edit room</Button>
        </Box>
      )}
    </Panel>
  );
}

function People(props: InspectorProps & { onInvite(): void }) {
  const { client, room, current, owner, me } = props;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const remove = async (userId: string) => {
    setBusy(true);
    setError(null);
    try {
      const grant = memberGrant(await listGrants(client, 'rooms', room.id), userId);
      if (!grant) throw new Error(INSPECTOR_TEXT.personGone);
      await revokeGrant(client, 'rooms', room.id, grant.id);
      props.onChanged();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Flex direction="column" gap="2">
      <ul className="room-inspector-rows room-people">{(current?.users ?? []).map((u) => {
        const isOwner = u.role === 'owner' || u.user_id === current?.owner_id;
        return (
          <li key={u.user_id} data-user={u.user_id}>
            <span className="avatar avatar-user" aria-hidden="true" style={{ width: 24, height: 24 }}><User size={14} /></span>
            <Text size="2" className="room-inspector-row-text">{personLabel(u.name, isOwner, u.user_id === me)}</Text>
            {owner && !isOwner && u.user_id !== me && (
              <Button size="1" variant="soft" color="red" disabled={busy} onClick={() => void remove(u.user_id)}><UserMinus size={13} aria-hidden="true" />Remove</Button>
            )}
          </li>
        );
      })}</ul>
      {owner && current && (
        <Box><Button size="2" variant="soft" onClick={props.onInvite}><UserPlus size={14} aria-hidden="true" />Invite people</Button></Box>
      )}
      {error && <ErrorText role="alert" text={error} />}
    </Flex>
  );
}

function EditRoom(props: InspectorProps & { onDone(): void }) {
  const { client, room, current } = props;
  const [scope, setScope] = useState<'room' | 'session'>('room');
  const [form, setForm] = useState<BriefForm>(() => briefForm(room));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = (key: keyof BriefForm) => ({ value: form[key], onChange: (e: { target: { value: string } }) => setForm({ ...form, [key]: e.target.value }) });
  const pickScope = (next: 'room' | 'session') => {
    setScope(next);
    setForm(briefForm(next === 'session' && current
      ? { ...current, token_limit: current.configured_token_limit ?? current.token_limit, agent_turn_limit: current.configured_agent_turn_limit ?? current.agent_turn_limit }
      : room));
  };
  const save = async () => {
    const built = briefBody(form, scope);
    if ('error' in built) return setError(built.error);
    const refused = scope === 'room' ? checkRoom(built.body as never) : null;
    if (refused) return setError(refused);
    setBusy(true);
    setError(null);
    try {
      if (scope === 'room') await patchRoom(client, room.id, built.body);
      else await patchSessionBudgets(client, current!.session_id, built.body);
      props.onChanged();
      props.onDone();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel label="Edit room">
      <form noValidate onSubmit={(e) => {
        e.preventDefault();
        if (!busy) void save();
      }}>
        <Flex direction="column" gap="3">
          <Heading as="h4" size="2">Edit room</Heading>
          {current && (
            <Text as="label" size="2">
              <Flex gap="2" align="center">
                <Checkbox checked={scope === 'session'} onCheckedChange={(c) => pickScope(c === true ? 'session' : 'room')} />
                {INSPECTOR_TEXT.overrides}
              </Flex>
            </Text>
          )}
          {scope === 'session' ? <Text as="p" size="1" color="gray">{INSPECTOR_TEXT.overridesNote}</Text> : (
            <>
              <Field label="Room title"><TextField.Root aria-label="Room title" {...field('title')} /></Field>
              <Field label="Purpose"><TextArea aria-label="Purpose" rows={3} resize="vertical" {...field('purpose')} /></Field>
              <Field label="Style"><TextArea aria-label="Style" rows={2} resize="vertical" {...field('style')} /></Field>
              <Field label="Rules"><TextArea aria-label="Rules" rows={3} resize="vertical" placeholder="One rule per line" {...field('rules')} /></Field>
            </>
          )}
          <Field label="Token budget"><TextField.Root aria-label="Token budget" inputMode="numeric" {...field('tokens')} /></Field>
          <Field label="Agent turn limit"><TextField.Root aria-label="Agent turn limit" inputMode="numeric" {...field('turns')} /></Field>
          {error && <ErrorText role="alert" text={error} />}
          <Flex gap="2" wrap="wrap">
            <Button type="submit" disabled={busy}>Save room</Button>
            <Button type="button" variant="soft" color="gray" onClick={props.onDone}><ArrowLeft size={14} aria-hidden="true" />Back to room</Button>
          </Flex>
        </Flex>
      </form>
    </Panel>
  );
}

function Invite(props: InspectorProps & { session: RoomSession; onDone(): void }) {
  const { client, room, session } = props;
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A membership already confirmed and the conversation grant's id: a retry repeats only step two.
  const enrolled = useRef<{ email: string; member: Grant; grantId: string } | null>(null);
  const submit = async () => {
    if (busy) return;
    const address = email.trim();
    if (!validEmail(address)) return setError('Enter an e-mail address.');
    setBusy(true);
    setError(null);
    if (enrolled.current?.email !== address) {
      try {
        enrolled.current = { email: address, member: await enrollMember(client, room.id, address), grantId: crypto.randomUUID() };
      } catch (e) {
        setBusy(false);
        return setError(messageOf(e));
      }
    }
    const step = enrolled.current!;
    try {
      await grantConversation(client, session.session_id, step.grantId, step.member);
      enrolled.current = null;
      props.onChanged();
      props.onDone();
    } catch (e) {
      setError(`${INSPECTOR_TEXT.invitePartial} ${messageOf(e)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel label={`Invite people to ${roomTitle(room.title)}`}>
      <form noValidate onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}>
        <Flex direction="column" gap="3">
          <Heading as="h4" size="2">Invite people to {roomTitle(room.title)}</Heading>
          <Text as="p" size="1" color="gray">{INSPECTOR_TEXT.inviteNote}</Text>
          <Field label="E-mail address">
            <TextField.Root aria-label="E-mail address" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </Field>
          {error && <ErrorText role="alert" data-testid="invite-error" text={error} />}
          <Flex gap="2" wrap="wrap">
            <Button type="submit" disabled={busy} className="wrap-button">{busy ? 'Adding…' : 'Enroll and add to conversation'}</Button>
            <Button type="button" variant="soft" color="gray" onClick={props.onDone}><ArrowLeft size={14} aria-hidden="true" />Back to room</Button>
          </Flex>
        </Flex>
      </form>
    </Panel>
  );
}

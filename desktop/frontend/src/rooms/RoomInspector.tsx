// The room inspector: tabs (Sessions, Room brief, Room settings, Agents, People) with arrow-key
// navigation, the owner's brief and limit editing for the room or one conversation, inviting a
// person to this conversation only, and removing a person from the room.
import { ErrorText } from '../ui/kit/ErrorText';
import { useRef, useState } from 'react';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { checkRoom } from '../rules/rooms';
import {
  enrollMember, grantConversation, listGrants, patchRoom, patchSessionBudgets, revokeGrant, type Grant, type RoomRecord, type RoomSession,
} from './api';
import {
  briefBody, briefForm, INSPECTOR_TEXT, memberGrant, personLabel, roomTitle, settingsSummary, tabAfterKey, validEmail, type BriefForm, type InspectorTab,
} from './rules';

export interface InspectorProps {
  client: BackendClient;
  room: RoomRecord;
  sessions: RoomSession[];
  current: RoomSession | null;
  owner: boolean;
  me: string | null;
  onSelect(sessionId: string): void;
  onOpenAgent?(agentId: string): void;
  onChanged(): void;
}

export function RoomInspector(props: InspectorProps) {
  const { room, sessions, current, owner, me } = props;
  const [tab, setTab] = useState<InspectorTab>('Sessions');
  const [editing, setEditing] = useState(false);
  const [inviting, setInviting] = useState(false);
  const tabs = useRef<Array<HTMLButtonElement | null>>([]);
  if (editing) return <EditRoom {...props} onDone={() => setEditing(false)} />;
  if (inviting && current) return <Invite {...props} session={current} onDone={() => setInviting(false)} />;
  // The brief is the parent room's; the limits in force are the conversation's.
  const brief = room;
  const limits = current ?? room;
  const hasBrief = Boolean(brief.purpose?.trim() || brief.style?.trim() || (brief.rules ?? []).length);
  return (
    <aside className="room-inspector" aria-label={INSPECTOR_TEXT.title}>
      <h4>{INSPECTOR_TEXT.title}</h4>
      <div role="tablist" aria-label={INSPECTOR_TEXT.title}>
        {INSPECTOR_TEXT.tabs.map((t, i) => (
          <button key={t} role="tab" ref={(el) => { tabs.current[i] = el; }} aria-selected={t === tab} tabIndex={t === tab ? 0 : -1}
            onClick={() => setTab(t)}
            onKeyDown={(e) => {
              const next = tabAfterKey(i, e.key, INSPECTOR_TEXT.tabs.length);
              if (next === null) return;
              e.preventDefault();
              setTab(INSPECTOR_TEXT.tabs[next]);
              tabs.current[next]?.focus();
            }}>{t}</button>
        ))}
      </div>
      <div role="tabpanel" aria-label={tab}>
        {tab === 'Sessions' && (
          <ul>{sessions.map((s) => (
            <li key={s.session_id}>
              <button onClick={() => props.onSelect(s.session_id)}>{roomTitle(s.title)}</button>
              {s.session_id === current?.session_id && <span className="hint"> Current</span>}
            </li>
          ))}</ul>
        )}
        {tab === 'Room brief' && (hasBrief ? (
          <div>
            {brief.purpose?.trim() && <p>{brief.purpose}</p>}
            {brief.style?.trim() && <p className="hint">{brief.style}</p>}
            {(brief.rules ?? []).length > 0 && <ul>{(brief.rules ?? []).map((r, i) => <li key={i}>{r}</li>)}</ul>}
          </div>
        ) : <p className="hint">{INSPECTOR_TEXT.noBrief}</p>)}
        {tab === 'Room settings' && (
          <p data-testid="room-settings">{settingsSummary(limits.agent_turn_limit ?? null, limits.token_limit ?? null)}</p>
        )}
        {tab === 'Agents' && (
          <ul>{(current?.agents ?? []).map((a) => (
            <li key={a.agent_id}><button onClick={() => props.onOpenAgent?.(a.agent_id)}>{a.name}</button></li>
          ))}</ul>
        )}
        {tab === 'People' && <People {...props} onInvite={() => setInviting(true)} />}
      </div>
      {owner && <button onClick={() => setEditing(true)}>Edit room</button>}
    </aside>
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
    <div>
      <ul>{(current?.users ?? []).map((u) => {
        const isOwner = u.role === 'owner' || u.user_id === current?.owner_id;
        return (
          <li key={u.user_id} data-user={u.user_id}>
            {personLabel(u.name, isOwner, u.user_id === me)}
            {owner && !isOwner && u.user_id !== me && <button disabled={busy} onClick={() => void remove(u.user_id)}>Remove</button>}
          </li>
        );
      })}</ul>
      {owner && current && <button onClick={props.onInvite}>Invite people</button>}
      {error && <ErrorText role="alert" text={error} />}
    </div>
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
    <aside className="room-inspector" aria-label="Edit room">
      <h4>Edit room</h4>
      {current && (
        <label>
          <input type="checkbox" checked={scope === 'session'} onChange={(e) => pickScope(e.target.checked ? 'session' : 'room')} />
          {INSPECTOR_TEXT.overrides}
        </label>
      )}
      {scope === 'session' ? <p className="hint">{INSPECTOR_TEXT.overridesNote}</p> : (
        <>
          <label>Room title <input aria-label="Room title" {...field('title')} /></label>
          <label>Purpose <textarea aria-label="Purpose" {...field('purpose')} /></label>
          <label>Style <textarea aria-label="Style" {...field('style')} /></label>
          <label>Rules <textarea aria-label="Rules" placeholder="One rule per line" {...field('rules')} /></label>
        </>
      )}
      <label>Token budget <input aria-label="Token budget" {...field('tokens')} /></label>
      <label>Agent turn limit <input aria-label="Agent turn limit" {...field('turns')} /></label>
      {error && <ErrorText role="alert" text={error} />}
      <button disabled={busy} onClick={() => void save()}>Save room</button>
      <button onClick={props.onDone}>Back to room</button>
    </aside>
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
    <aside className="room-inspector" aria-label={`Invite people to ${roomTitle(room.title)}`}>
      <h4>Invite people to {roomTitle(room.title)}</h4>
      <p className="hint">{INSPECTOR_TEXT.inviteNote}</p>
      <label>E-mail address <input aria-label="E-mail address" type="email" value={email} onChange={(e) => setEmail(e.target.value)} /></label>
      {error && <ErrorText role="alert" data-testid="invite-error" text={error} />}
      <button disabled={busy} onClick={() => void submit()}>{busy ? 'Adding…' : 'Enroll and add to conversation'}</button>
      <button onClick={props.onDone}>Back to room</button>
    </aside>
  );
}

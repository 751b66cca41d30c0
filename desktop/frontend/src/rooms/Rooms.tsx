// The rooms view: the room list, "Set up this room", and an open room with its live transcript,
// mentions, attachments and the shared footer.
import { useEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { checkRoom, checkRoomMessage } from '../rules/rooms';
import { RoomHistoryStore } from './history';
import { historyPage, listRooms, roomSessions, sendRoomMessage, uploadRoomFile, type RoomSession } from './api';
import {
  checkRoomFile, composerPlaceholder, dayLabel, mentionChoices, mentionQuery, mentions, readLimit, ROOM_TEXT, roomTitle, splitRooms, type RoomSummary,
} from './rules';

export function RoomsView({ client, roster, initialRoom = null }: { client: BackendClient; roster: AgentSummary[]; initialRoom?: string | null }) {
  const [rooms, setRooms] = useState<RoomSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(initialRoom);
  const [creating, setCreating] = useState(false);
  const load = () => {
    setError(null);
    listRooms(client).then(setRooms, (e) => setError((e as Error).message || 'Could not load rooms.'));
  };
  useEffect(load, [client]);
  if (open) return <RoomView client={client} roomId={open} onBack={() => { setOpen(null); load(); }} />;
  if (creating) return <CreateRoom client={client} roster={roster} onDone={(id) => { setCreating(false); if (id) setOpen(id); else load(); }} />;
  const split = splitRooms(rooms ?? []);
  return (
    <section className="rooms" data-testid="rooms">
      <button onClick={() => setCreating(true)}>New room</button>
      {error && <p className="error" role="alert">{error} <button onClick={load}>Retry</button></p>}
      <h3>Your rooms</h3>
      {rooms && !split.live.length && <p className="hint">{ROOM_TEXT.empty}</p>}
      <ul>{split.live.map((r) => <li key={r.id}><button onClick={() => setOpen(r.id)}>{roomTitle(r.title)}</button></li>)}</ul>
      <h3>Archived rooms</h3>
      {rooms && !split.archived.length && <p className="hint">{ROOM_TEXT.noArchived}</p>}
      <ul>{split.archived.map((r) => <li key={r.id}><button onClick={() => setOpen(r.id)}>{roomTitle(r.title)}</button></li>)}</ul>
    </section>
  );
}

function CreateRoom({ client, roster, onDone }: { client: BackendClient; roster: AgentSummary[]; onDone(roomId: string | null): void }) {
  const [title, setTitle] = useState('');
  const [agents, setAgents] = useState<string[]>([]);
  const [first, setFirst] = useState('');
  const [tokens, setTokens] = useState('unlimited');
  const [turns, setTurns] = useState('');
  const [step, setStep] = useState<'brief' | 'message'>('brief');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    const token = readLimit('Token budget', tokens);
    const turn = readLimit('Agent turn limit', turns);
    if ('error' in token) return setError(token.error);
    if ('error' in turn) return setError(turn.error);
    const draft = { title, agents, token_limit: token.value, agent_turn_limit: turn.value, rules: [] as string[] };
    const refused = checkRoom(draft) ?? (first.trim() ? checkRoomMessage(first) : null);
    if (refused) return setError(refused);
    setBusy(true);
    setError(null);
    try {
      const room = await client.createRoom(draft);
      const roomId = String(room.id ?? '');
      if (first.trim()) {
        const sessions = Array.isArray(room.sessions) ? (room.sessions as RoomSession[]) : await roomSessions(client, roomId);
        if (!sessions.length) throw new Error(ROOM_TEXT.noConversation);
        await sendRoomMessage(client, sessions[0].session_id, { body: first, mentions: mentions(first, roster.filter((a) => agents.includes(a.id)).map((a) => ({ agent_id: a.id, name: a.name }))) });
      }
      onDone(roomId);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="room-create" aria-label="Set up this room">
      <h3>Set up this room</h3>
      {step === 'brief' ? (
        <>
          <label>Name this room <input aria-label="Name this room" value={title} onChange={(e) => setTitle(e.target.value)} /></label>
          <p>Pick agents for this room</p>
          <p className="hint">Click to add them, or drag them here from the sidebar.</p>
          <ul>{roster.map((a) => (
            <li key={a.id}><label><input type="checkbox" checked={agents.includes(a.id)}
              onChange={(e) => setAgents(e.target.checked ? [...agents, a.id] : agents.filter((x) => x !== a.id))} />{a.name}</label></li>
          ))}</ul>
          <label>Token budget <input aria-label="Token budget" value={tokens} onChange={(e) => setTokens(e.target.value)} /></label>
          <label>Agent turn limit <input aria-label="Agent turn limit" value={turns} onChange={(e) => setTurns(e.target.value)} /></label>
          <button onClick={() => (agents.length ? (setError(null), setStep('message')) : setError(ROOM_TEXT.pickAgent))}>Continue</button>
        </>
      ) : (
        <>
          <label>First message <textarea aria-label="First message" placeholder="Anything you would rather not choose by hand, just say it here." value={first} onChange={(e) => setFirst(e.target.value)} /></label>
          <button disabled={busy} onClick={() => void submit()}>Create room</button>
        </>
      )}
      {error && <p className="error" role="alert">{error}</p>}
      <button onClick={() => onDone(null)}>Cancel</button>
    </section>
  );
}

function RoomView({ client, roomId, onBack }: { client: BackendClient; roomId: string; onBack(): void }) {
  const [sessions, setSessions] = useState<RoomSession[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    roomSessions(client, roomId).then((s) => !gone && setSessions(s), (e) => !gone && setError((e as { statusCode?: number }).statusCode === 403 ? ROOM_TEXT.agentUnavailable : (e as Error).message));
    return () => {
      gone = true;
    };
  }, [client, roomId]);
  const current = sessions?.[0] ?? null;
  return (
    <section className="room" data-testid="room">
      <button onClick={onBack}>Rooms</button>
      {error && <p className="error" role="alert">{error}</p>}
      {sessions && !sessions.length && <p className="hint">{ROOM_TEXT.noConversations}</p>}
      {current && <RoomConversation key={current.session_id} client={client} session={current} />}
    </section>
  );
}

function RoomConversation({ client, session }: { client: BackendClient; session: RoomSession }) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const store = useMemo(() => new RoomHistoryStore({
    page: (cursor, limit, signal) => historyPage(client, session.session_id, cursor, limit, signal),
    now: () => Date.now(), ownerId: session.owner_id ?? null,
  }), [client, session.session_id, session.owner_id]);
  useEffect(() => {
    const off = store.subscribe(render);
    void store.start();
    return () => {
      off();
      store.stop();
    };
  }, [store]);
  const [draft, setDraft] = useState('');
  const [caret, setCaret] = useState(0);
  const [uploads, setUploads] = useState<Array<{ name: string; id: Promise<string> }>>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLTextAreaElement>(null);
  const archived = session.status === 'archived';
  const agents = session.agents ?? [];
  const snap = store.snapshot();
  const query = mentionQuery(draft, caret);
  const pick = (files: FileList | null) => {
    const refused: string[] = [];
    const added = [...(files ?? [])].flatMap((f) => {
      const bad = checkRoomFile(f.name, f.size);
      if (bad) {
        refused.push(bad);
        return [];
      }
      const id = uploadRoomFile(client, session.session_id, f);
      id.catch(() => {});
      return [{ name: f.name, id }];
    });
    setNotice(refused.length ? refused.join(' ') : null);
    setUploads((u) => [...u, ...added]);
  };
  const send = async () => {
    if (busy || archived) return;
    const refused = checkRoomMessage(draft);
    if (refused) return setNotice(refused);
    setBusy(true);
    try {
      const attachments = await Promise.all(uploads.map((u) => u.id));
      await sendRoomMessage(client, session.session_id, { body: draft, mentions: mentions(draft, agents), attachments });
      setDraft('');
      setUploads([]);
      setNotice(null);
      await store.refresh();
    } catch (e) {
      setNotice((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  let day = '';
  return (
    <div className="room-conversation">
      <h3>{roomTitle(session.title)}</h3>
      {snap.nextCursor && <button onClick={() => void store.loadOlder()}>Load earlier messages</button>}
      {snap.error && <p className="error" role="alert" data-testid="room-error">{snap.error}</p>}
      <ol className="transcript" data-testid="room-transcript">
        {snap.history.map((m) => {
          const label = dayLabel(m.createdAt, new Date());
          const heading = label !== day ? ((day = label), <li key={`day-${m.seq}`} className="hint day">{label}</li>) : null;
          return [heading, (
            <li key={m.key} data-seq={m.seq} data-sender={m.senderClass}>
              <strong>{m.senderName}</strong> <span className="text">{m.body}</span>
              {m.attachments.map((a) => <span key={a.id} className="hint"> · {a.name}</span>)}
            </li>
          )];
        })}
      </ol>
      {snap.actors.length > 0 && <p className="hint">{snap.actors.map((a) => a.id).join(', ')} active</p>}
      <div className="composer">
        <textarea ref={input} aria-label="Room message" placeholder={composerPlaceholder(session.title ?? null, archived)} disabled={archived}
          value={draft} onChange={(e) => {
            setDraft(e.target.value);
            setCaret(e.target.selectionStart ?? e.target.value.length);
            store.typing(e.target.value !== '');
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }} />
        {query !== null && (
          <ul role="listbox" aria-label="Mention an agent">
            {mentionChoices(query, agents).map((a) => (
              <li key={a.agent_id}><button onClick={() => {
                const before = draft.slice(0, caret).replace(/@[^\s@]*$/, `@${a.name} `);
                setDraft(before + draft.slice(caret));
                setCaret(before.length);
                input.current?.focus();
              }}>{a.name}</button></li>
            ))}
            {!mentionChoices(query, agents).length && <li className="hint">No matching agents</li>}
          </ul>
        )}
        <input type="file" multiple aria-label="Attach files to the room" disabled={archived} onChange={(e) => pick(e.target.files)} />
        {uploads.map((u, i) => <span key={i} className="hint">{u.name}</span>)}
        <button disabled={busy || archived} onClick={() => void send()}>Send</button>
      </div>
      {notice && <p className="error" role="alert" data-testid="room-notice">{notice}</p>}
      <p className="hint">{ROOM_TEXT.footer}</p>
    </div>
  );
}

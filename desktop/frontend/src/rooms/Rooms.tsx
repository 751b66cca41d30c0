// The rooms view: the room list, "Set up this room" (or a direct message instead), and an open
// room: its conversations, live transcript with reactions, replies, typing and activity, mentions,
// attachments, the inspector, "New session" and archiving.
import { ErrorText } from '../ui/kit/ErrorText';
import { Plus } from 'lucide-react';
import { MarkdownText } from '../ui/kit/LazyMarkdown';
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { classify, type Issue } from '../api/classify';
import { APIError, messageOf } from '../api/errors';
import { checkRoom, checkRoomMessage } from '../rules/rooms';
import { RoomHistoryStore, type RoomItem } from './history';
import {
  createRoomSession, getRoom, historyPage, listGrants, listRooms, myUserId, patchRoom, react, roomEvents, roomSessions, sendRoomMessage, uploadRoomFile,
  type RoomRecord, type RoomSession,
} from './api';
import { observeRoom } from './live';
import { RoomInspector } from './RoomInspector';
import { CategorizedRooms } from './RoomCategories';
import {
  addedText, checkRoomFile, composerPlaceholder, copiedTime, copyMarkdown, createdAtText, isRoomOwner, mentionChoices, mentionQuery, mentions,
  participantEvents, reactionsView, readLimit, REACTION_CHOICES, ROOM_TEXT, roomAgentIds, roomTitle, splitRooms, transcriptEntries, type ParticipantEvent,
  type RoomSummary,
} from './rules';
import { writeClipboard } from '../desktop/clipboard';
import { useToast } from '../shell/toast';

export interface RoomsHooks {
  /** Opens a one-agent conversation instead of a room. */
  onDirect?(agentId: string): void;
  /** Raises an issue in the workspace's banner list. */
  onIssue?(issue: Issue): void;
}

/** A failure without an HTTP status becomes the issue `id`; one with a status is shown where it happened. */
function raise(hooks: RoomsHooks, id: string, operation: string, error: unknown) {
  if (error instanceof APIError) return;
  hooks.onIssue?.({ ...classify(error, { operation }), id });
}

export function RoomsView({ client, roster, initialRoom = null, ...hooks }: {
  client: BackendClient; roster: AgentSummary[]; initialRoom?: string | null;
} & RoomsHooks) {
  const [rooms, setRooms] = useState<RoomSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(initialRoom);
  const [creating, setCreating] = useState(false);
  const load = () => {
    setError(null);
    listRooms(client).then(setRooms, (e) => setError((e as Error).message || 'Could not load rooms.'));
  };
  useEffect(load, [client]);
  if (open) return <RoomView client={client} roster={roster} roomId={open} hooks={hooks} onBack={() => { setOpen(null); load(); }} />;
  if (creating) {
    return <CreateRoom client={client} roster={roster} onDirect={hooks.onDirect} onDone={(id) => { setCreating(false); if (id) setOpen(id); else load(); }} />;
  }
  const split = splitRooms(rooms ?? []);
  return (
    <section className="rooms" data-testid="rooms">
      <div className="view-head"><h2>Rooms</h2><button className="primary" onClick={() => setCreating(true)}><Plus size={15} aria-hidden="true" />New room</button></div>
      {error && <p className="error" role="alert">{error} <button onClick={load}>Retry</button></p>}
      <h3>Your rooms</h3>
      {rooms && !split.live.length && <p className="hint">{ROOM_TEXT.empty}</p>}
      <CategorizedRooms client={client} rooms={split.live} onOpen={setOpen} />
      <h3>Archived rooms</h3>
      {rooms && !split.archived.length && <p className="hint">{ROOM_TEXT.noArchived}</p>}
      <ul className="list-rows">{split.archived.map((r) => <li key={r.id}><button onClick={() => setOpen(r.id)}>{roomTitle(r.title)}</button></li>)}</ul>
    </section>
  );
}

function CreateRoom({ client, roster, onDone, onDirect }: { client: BackendClient; roster: AgentSummary[]; onDone(roomId: string | null): void; onDirect?(agentId: string): void }) {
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
      {error && <ErrorText role="alert" text={error} />}
      {onDirect && agents.length === 1 && <button onClick={() => onDirect(agents[0])}>Direct message instead</button>}
      <button onClick={() => onDone(null)}>Cancel</button>
    </section>
  );
}

function RoomView({ client, roster, roomId, hooks, onBack }: { client: BackendClient; roster: AgentSummary[]; roomId: string; hooks: RoomsHooks; onBack(): void }) {
  const [room, setRoom] = useState<RoomRecord | null>(null);
  const [sessions, setSessions] = useState<RoomSession[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [me, setMe] = useState<string | null>(null);
  const [owner, setOwner] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [toast, toaster] = useToast();
  const [busy, setBusy] = useState(false);
  const [newAgent, setNewAgent] = useState('');
  // Results for a room that is no longer shown (or an older load) are dropped.
  const generation = useRef(0);
  const load = useCallback(async () => {
    const gen = ++generation.current;
    try {
      const [record, list, user, grants] = await Promise.all([
        getRoom(client, roomId), roomSessions(client, roomId), myUserId(client), listGrants(client, 'rooms', roomId).catch(() => []),
      ]);
      if (gen !== generation.current) return;
      setRoom(record);
      setSessions(list);
      setMe(user);
      setOwner(isRoomOwner(grants, user));
      setError(null);
    } catch (e) {
      if (gen !== generation.current) return;
      setError((e as { statusCode?: number }).statusCode === 403 ? ROOM_TEXT.agentUnavailable : messageOf(e));
    }
  }, [client, roomId]);
  useEffect(() => {
    void load();
    return () => {
      generation.current++;
    };
  }, [load]);
  const archived = room?.status === 'archived';
  const current = sessions?.find((s) => s.session_id === selected) ?? sessions?.[0] ?? null;
  const setStatus = async () => {
    if (busy || !room) return;
    setBusy(true);
    setNotice(null);
    try {
      await patchRoom(client, roomId, { status: archived ? 'live' : 'archived' });
      await load();
    } catch (e) {
      setNotice(messageOf(e));
      raise(hooks, 'room:status', archived ? 'Restore room' : 'Archive room', e);
    } finally {
      setBusy(false);
    }
  };
  const newSession = async () => {
    if (busy || !room || !newAgent) return;
    setBusy(true);
    setNotice(null);
    try {
      const members = roomAgentIds(room.agents);
      // An agent that is not a member yet is enrolled in the room first.
      if (!members.includes(newAgent)) {
        await patchRoom(client, roomId, { agents: [...members, newAgent] });
        toaster.show(`${roster.find((a) => a.id === newAgent)?.name ?? newAgent} added to ${roomTitle(room.title)}`);
      }
      const made = await createRoomSession(client, roomId, newAgent);
      await load();
      if (made?.session_id) setSelected(made.session_id);
    } catch (e) {
      setNotice(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="room" data-testid="room" data-archived={archived ? '1' : '0'}>
      <button onClick={onBack}>Rooms</button>
      {room && <h3>{roomTitle(room.title)}</h3>}
      {toast && <p className="hint" role="status" data-testid="room-toast">{toast}</p>}
      {error && <ErrorText role="alert" text={error} />}
      {owner && room && <button disabled={busy} onClick={() => void setStatus()}>{archived ? 'Restore room' : 'Archive room'}</button>}
      {sessions && !sessions.length && <p className="hint">{ROOM_TEXT.noConversations}</p>}
      {owner && room && sessions && !archived && (
        <span className="new-session">
          <select aria-label="Agent for a new session" value={newAgent} onChange={(e) => setNewAgent(e.target.value)}>
            <option value="">Pick an agent</option>
            {roster.map((a) => <option key={a.id} value={a.id}>{a.name}</option>)}
          </select>
          <button disabled={busy || !newAgent} onClick={() => void newSession()}>New session</button>
        </span>
      )}
      {notice && <ErrorText role="alert" data-testid="room-view-notice" text={notice} />}
      <div className="room-body">
        {current && <RoomConversation key={current.session_id} client={client} session={current} archived={archived || current.status === 'archived'} me={me} hooks={hooks} createdAt={room?.created_at ?? null} />}
        {room && sessions && (
          <RoomInspector client={client} room={room} sessions={sessions} current={current} owner={owner} me={me}
            onSelect={setSelected} onOpenAgent={hooks.onDirect} onChanged={() => void load()} />
        )}
      </div>
    </section>
  );
}

function RoomConversation({ client, session, archived, me, hooks, createdAt }: {
  client: BackendClient; session: RoomSession; archived: boolean; me: string | null; hooks: RoomsHooks; createdAt: string | null;
}) {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const store = useMemo(() => new RoomHistoryStore({
    page: (cursor, limit, signal) => historyPage(client, session.session_id, cursor, limit, signal),
    now: () => Date.now(), ownerId: session.owner_id ?? null,
  }), [client, session.session_id, session.owner_id]);
  useEffect(() => {
    const off = store.subscribe(render);
    void store.start();
    const stopLive = observeRoom(client, session.session_id, store);
    // Room reactions of the live agent events; a null detail (the socket came back) is a reset.
    const onReaction = (ev: Event) => {
      const detail = (ev as CustomEvent).detail as { session_id?: string; message_id?: string; meta?: Record<string, unknown> | null } | null;
      if (detail === null) return store.reaction({});
      if (detail.session_id === session.session_id) store.reaction(detail);
    };
    window.addEventListener('desktop-ng-room-reaction', onReaction);
    // Actors fade when their expiry passes, without another frame.
    const fade = setInterval(render, 1_000);
    return () => {
      off();
      clearInterval(fade);
      window.removeEventListener('desktop-ng-room-reaction', onReaction);
      stopLive();
      store.stop();
    };
  }, [store, client, session.session_id]);
  const [draft, setDraft] = useState('');
  const [caret, setCaret] = useState(0);
  const [uploads, setUploads] = useState<Array<{ name: string; id: Promise<string> }>>([]);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [replyTo, setReplyTo] = useState<RoomItem | null>(null);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [copied, setCopied] = useState(false);
  const [events, setEvents] = useState<ParticipantEvent[]>([]);
  // Participants added to the conversation join the transcript; the list is read again after each catch-up.
  const reading = store.snapshot().busy;
  useEffect(() => {
    if (reading) return;
    const abort = new AbortController();
    roomEvents(client, session.session_id, abort.signal).then((raw) => !abort.signal.aborted && setEvents(participantEvents(raw)), () => {});
    return () => abort.abort();
  }, [client, session.session_id, reading]);
  const input = useRef<HTMLTextAreaElement>(null);
  const agents = session.agents ?? [];
  const snap = store.snapshot();
  const query = mentionQuery(draft, caret);
  const nameOf = (kind: string, id: string) =>
    (kind === 'agent' ? agents.find((a) => a.agent_id === id)?.name : session.users?.find((u) => u.user_id === id)?.name) ?? (kind === 'agent' ? 'An agent' : 'Someone');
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
      await sendRoomMessage(client, session.session_id, {
        body: draft, mentions: mentions(draft, agents), attachments, ...(replyTo ? { reply_to: replyTo.messageId } : {}),
      });
      setDraft('');
      setUploads([]);
      setReplyTo(null);
      setNotice(null);
      store.typing(false);
      await store.refresh();
    } catch (e) {
      setNotice(messageOf(e));
      raise(hooks, 'room:send', 'Send room message', e);
    } finally {
      setBusy(false);
    }
  };
  const toggleReaction = async (m: RoomItem, emoji: string, add: boolean) => {
    if (archived || !m.messageId) return;
    try {
      const answer = await react(client, session.session_id, m.messageId, emoji, add) as { meta?: unknown } | null;
      if (answer?.meta && typeof answer.meta === 'object') store.reaction({ message_id: m.messageId, meta: answer.meta as Record<string, unknown> });
      else void store.refresh();
    } catch (e) {
      setNotice(messageOf(e));
    }
  };
  const copySelection = async () => {
    const chosen = snap.history.filter((m) => selection.has(m.key));
    try {
      await writeClipboard(copyMarkdown(chosen, copiedTime));
      setCopied(true);
    } catch {
      setNotice('Could not copy the messages.');
    }
  };
  const created = createdAtText(createdAt);
  return (
    <div className="room-conversation">
      <h3>{roomTitle(session.title)}</h3>
      {created && <p className="hint" data-testid="room-created">Created {created}</p>}
      {snap.nextCursor && <button onClick={() => void store.loadOlder()}>Load earlier messages</button>}
      {snap.error && <ErrorText role="alert" data-testid="room-error" text={snap.error} />}
      {selection.size > 0 && (
        <p className="row" data-testid="room-selection">
          <span>{selection.size} selected</span>
          <button onClick={() => void copySelection()}>{copied ? 'Copied' : 'Copy as Markdown'}</button>
          <button className="plain" onClick={() => { setSelection(new Set()); setCopied(false); }}>Clear selection</button>
        </p>
      )}
      <ol className="transcript" data-testid="room-transcript">
        {transcriptEntries(snap.history, events, new Date()).map((entry) => {
          if (entry.kind === 'day') return <li key={entry.key} className="hint day">{entry.label}</li>;
          if (entry.kind === 'added') return <li key={entry.key} className="hint" data-added={entry.event.id}>{addedText(entry.event)}</li>;
          const m = entry.item;
          const reactions = reactionsView(m.meta, me);
          const replied = m.replyTo ? snap.history.find((r) => r.messageId === m.replyTo) : null;
          return (
            <li key={m.key} data-seq={m.seq} data-sender={m.senderClass}>
              <input type="checkbox" aria-label={`Select message ${m.seq}`} checked={selection.has(m.key)} onChange={(e) => {
                const next = new Set(selection);
                if (e.target.checked) next.add(m.key);
                else next.delete(m.key);
                setSelection(next);
                setCopied(false);
              }} />
              <div className="room-msg">
              {replied && <span className="hint reply-quote">↪ {replied.senderName}: {replied.body.slice(0, 80)} </span>}
              <strong className="room-msg-name">{m.senderName}</strong> <MarkdownText className="text" text={m.body} />
              {m.attachments.map((a) => <span key={a.id} className="hint"> · {a.name}</span>)}
              <span className="reactions">
                {reactions.list.map((r) => (
                  <button key={r.emoji} className={r.mine ? 'plain selected' : 'plain'} data-reaction={r.emoji} aria-pressed={r.mine} disabled={archived}
                    title={r.actors.length ? r.actors.map((a) => nameOf('user', a)).join(', ') : undefined}
                    onClick={() => void toggleReaction(m, r.emoji, !r.mine)}>{r.emoji} {r.count}</button>
                ))}
                {reactions.notes.map((n) => <span key={n} className="hint"> {n}</span>)}
                {!archived && m.messageId && REACTION_CHOICES.filter((e) => !reactions.list.some((r) => r.emoji === e && r.mine)).map((e) => (
                  <button key={e} className="plain react" aria-label={`React ${e} to ${m.messageId}`} onClick={() => void toggleReaction(m, e, true)}>{e}</button>
                ))}
              </span>
              {!archived && m.messageId && <button className="plain" aria-label={`Reply to ${m.messageId}`} onClick={() => { setReplyTo(m); input.current?.focus(); }}>Reply</button>}
              </div>
            </li>
          );
        })}
      </ol>
      {snap.actors.length > 0 && (
        <p className="hint" data-testid="room-activity">{snap.actors.map((a) => nameOf(a.kind, a.id)).join(', ')} {snap.actors.length === 1 ? 'is' : 'are'} active</p>
      )}
      {replyTo && (
        <p className="hint" data-testid="replying">Replying to <strong>{replyTo.senderName}</strong>: {replyTo.body.slice(0, 80)} <button onClick={() => setReplyTo(null)}>Cancel reply</button></p>
      )}
      <div className="composer">
        <textarea ref={input} aria-label="Room message" placeholder={composerPlaceholder(session.title ?? null, archived)} disabled={archived}
          value={draft} onChange={(e) => {
            setDraft(e.target.value);
            setCaret(e.target.selectionStart ?? e.target.value.length);
            store.typing(e.target.value !== '');
          }}
          onBlur={() => store.typing(false)}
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
      {notice && <ErrorText role="alert" data-testid="room-notice" text={notice} />}
      <p className="hint">{ROOM_TEXT.footer}</p>
    </div>
  );
}

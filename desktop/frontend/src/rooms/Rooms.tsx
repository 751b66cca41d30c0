// The rooms view: the room list, "Set up this room" (or a direct message instead), and an open
// room: its conversations, live transcript with reactions, replies, typing and activity, mentions,
// attachments, the inspector, "New session" and archiving.
import { ErrorText } from '../ui/kit/ErrorText';
import { EmptyState, ErrorState, LoadingState } from '../ui/kit/states';
import { plainError } from '../ui/kit/plain_error';
import { Box, Button, Callout, Flex, Heading, Select, Text } from '@radix-ui/themes';
import { Archive, ArchiveRestore, ChevronLeft, CircleCheck, MessagesSquare, Plus } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { messageOf } from '../api/errors';
import { createRoomSession, getRoom, listGrants, listRooms, myUserId, patchRoom, roomSessions, type RoomRecord, type RoomSession } from './api';
import { RoomInspector } from './RoomInspector';
import { CategorizedRooms, RoomList } from './RoomCategories';
import { CreateRoom } from './CreateRoom';
import { RoomConversation } from './RoomConversation';
import { raise, type RoomsHooks } from './issues';
import { isRoomOwner, ROOM_TEXT, roomAgentIds, roomTitle, splitRooms, type RoomSummary } from './rules';
import { useToast } from '../shell/toast';
import './rooms.css';

export type { RoomsHooks } from './issues';

export function RoomsView({ client, roster, initialRoom = null, startCreating = false, ...hooks }: {
  client: BackendClient; roster: AgentSummary[]; initialRoom?: string | null;
  /** Opens at the room creator (the new-conversation dialog's "New room"). */
  startCreating?: boolean;
} & RoomsHooks) {
  const [rooms, setRooms] = useState<RoomSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(initialRoom);
  const [creating, setCreating] = useState(startCreating && !initialRoom);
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
  const failure = error ? plainError(error) : null;
  const eyebrow = (text: string) => <Heading as="h3" size="1" color="gray" className="rooms-eyebrow">{text}</Heading>;
  return (
    <section className="rooms" data-testid="rooms">
      <Flex className="view-head" align="center" justify="between" gap="2" wrap="wrap">
        <Heading as="h2" size="5">Rooms</Heading>
        <Button onClick={() => setCreating(true)}><Plus size={15} aria-hidden="true" />New room</Button>
      </Flex>
      {failure && (
        <ErrorState title="Could not load rooms." detail={failure.detail} action={<Button size="1" variant="soft" color="gray" onClick={load}>Retry</Button>}>
          {failure.title === 'Could not load rooms.' ? null : failure.title}
        </ErrorState>
      )}
      {rooms === null && !error ? (
        <>
          {eyebrow('Your rooms')}
          <LoadingState rows={3} label="Loading rooms…" />
        </>
      ) : (
        <CategorizedRooms client={client} rooms={split.live} onOpen={setOpen} heading={eyebrow('Your rooms')}
          empty={rooms && !split.live.length ? <EmptyState title={ROOM_TEXT.empty} icon={<MessagesSquare size={22} />} /> : null} />
      )}
      {rooms && (
        <>
          <Flex className="rooms-section-head" align="center">{eyebrow('Archived rooms')}</Flex>
          {!split.archived.length && <Text as="p" size="2" color="gray" className="rooms-none">{ROOM_TEXT.noArchived}</Text>}
          <RoomList rooms={split.archived} onOpen={setOpen} />
        </>
      )}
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
      <Flex className="room-head" align="center" gap="3" wrap="wrap">
        <Button variant="ghost" color="gray" className="room-back" onClick={onBack}><ChevronLeft size={16} aria-hidden="true" />Rooms</Button>
        {room && <Heading as="h2" size="5" className="room-title">{roomTitle(room.title)}</Heading>}
        <Box flexGrow="1" />
        {owner && room && sessions && !archived && (
          <Flex className="new-session" align="center" gap="2">
            <Select.Root size="2" value={newAgent} onValueChange={setNewAgent}>
              <Select.Trigger variant="surface" placeholder="Pick an agent" aria-label="Agent for a new session" className="new-session-agent" />
              <Select.Content position="popper">
                {roster.map((a) => <Select.Item key={a.id} value={a.id}>{a.name}</Select.Item>)}
              </Select.Content>
            </Select.Root>
            <Button variant="soft" disabled={busy || !newAgent} onClick={() => void newSession()}><Plus size={15} aria-hidden="true" />New session</Button>
          </Flex>
        )}
        {owner && room && (
          <Button variant="soft" color="gray" disabled={busy} onClick={() => void setStatus()}>
            {archived ? <ArchiveRestore size={15} aria-hidden="true" /> : <Archive size={15} aria-hidden="true" />}{archived ? 'Restore room' : 'Archive room'}
          </Button>
        )}
      </Flex>
      {toast && (
        <Callout.Root size="1" color="green" variant="soft" role="status" data-testid="room-toast" className="room-toast">
          <Callout.Icon><CircleCheck size={15} /></Callout.Icon>
          <Callout.Text>{toast}</Callout.Text>
        </Callout.Root>
      )}
      {error && <ErrorText role="alert" text={error} />}
      {notice && <ErrorText role="alert" data-testid="room-view-notice" text={notice} />}
      {!room && !error && <LoadingState rows={4} label="Loading room…" />}
      {sessions && !sessions.length && <EmptyState title={ROOM_TEXT.noConversations} icon={<MessagesSquare size={22} />} />}
      <div className="room-body">
        {current && (
          <RoomConversation key={current.session_id} client={client} session={current} archived={archived || current.status === 'archived'} me={me}
            hooks={hooks} createdAt={room?.created_at ?? null} roster={roster} />
        )}
        {room && sessions && (
          <RoomInspector client={client} room={room} sessions={sessions} current={current} owner={owner} me={me} roster={roster}
            onSelect={setSelected} onOpenAgent={hooks.onDirect} onChanged={() => void load()} />
        )}
      </div>
    </section>
  );
}

// The workspace frame: navigation drawer with the roster, main pane, right drawer, issue banners,
// live agent updates, roster polling and the Settings dialog.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { AppSession } from '../app/session';
import { sessionOf, rosterOf, type AppState } from '../app/machine';
import type { Issue } from '../api/classify';
import { classify } from '../api/classify';
import { TRANSITIONAL_STATES, mapAgent, type AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { subscribeAgentEvents } from '../api/events';
import { announceRunnersSync } from '../shell/notices';
import { APIError } from '../api/errors';
import { inDesktop, listen } from '../desktop/ipc';
import { AgentAvatar } from './kit/AgentAvatar';
import { StateBadge, stateColor } from './kit/StateBadge';
import { Details, LoadingState } from './kit/states';
import { deferred } from './kit/deferred';
import { issueDetail } from './kit/plain_error';
import { Badge, Button, IconButton, Tooltip } from '@radix-ui/themes';
import './workspace.css';
import { Activity, CircleAlert, FolderKanban, Layers, MessagesSquare, PanelLeft, PanelRight, Play, Plus, Server, Sparkles, SquarePen, type LucideIcon } from 'lucide-react';

// Views that the roster's first paint does not need are their own chunks (the inspector's terminal
// is the largest); they load on first use, and a moment after the workspace appears.
const loading = () => <LoadingState />;
const ChatView = deferred(() => import('./Chat'), 'ChatView', loading);
const Inspector = deferred(() => import('../inspector/Inspector'), 'Inspector', loading);
const SettingsDialog = deferred(() => import('./Settings'), 'SettingsDialog');
const TutorialDialog = deferred(() => import('../account/Sections'), 'TutorialDialog');
const NewConversation = deferred(() => import('../shell/NewConversation'), 'NewConversation');
const RoomsView = deferred(() => import('../rooms/Rooms'), 'RoomsView', loading);
const CreateAgent = deferred(() => import('../create/CreateAgent'), 'CreateAgent', loading);
const Workspaces = deferred(() => import('../workspaces/Workspaces'), 'Workspaces', loading);

/** The drawer's destinations, in order. */
const NAV_PLACES: Array<{ label: string; view: View; home: boolean; icon: LucideIcon }> = [
  { label: 'Tavrik · your chief of staff', view: 'chat', home: true, icon: Sparkles },
  { label: 'Active', view: 'active', home: false, icon: Layers },
  { label: 'Activity', view: 'activity', home: false, icon: Activity },
  { label: 'Start something', view: 'start', home: false, icon: Play },
  { label: 'New agent', view: 'create', home: false, icon: Plus },
  { label: 'Rooms', view: 'rooms', home: false, icon: MessagesSquare },
  { label: 'Runners', view: 'runners', home: false, icon: Server },
  { label: 'Workspaces', view: 'workspaces', home: false, icon: FolderKanban },
];
import { RunnersView, followRunners } from '../runners/Runners';
import { ActiveView, ActivityView } from '../workbench/Active';
import { AgentAvatarSlot } from '../shell/agent_avatar';
import { ConversationHeader } from '../workbench/ConversationHeader';
import { followConversation, openPane, prunePanes } from '../workbench/store';
import type { NeedsYouItem } from '../workbench/rules';
import { AgentHeader } from './AgentHeader';
import { LifecycleRegistry } from '../agent/lifecycle';
import { lifecycleBackend } from '../agent/backend';
import { startCheckFor } from '../mirel/agent';
import { MirelAgentCard } from '../mirel/MirelAgentCard';
import { Home, retryFirstAgentFlow } from '../start/Home';
import { SearchLayer, type SearchMode } from '../search/SearchLayer';
import type { Jump } from '../search/InConversation';
import { RUN_NOW_EVENT } from '../routines/run_now';
import { followSessionRequests, newSession } from '../inspector/open_session';
import { requestAgentDelete } from '../inspector/delete_request';
import { openRoomSession } from '../sessions/open_room';
import { NavSessions } from '../sessions/Sessions';
import { NavRooms } from '../rooms/NavRooms';
import { StartSomething } from '../start/StartSomething';
import { useFirstRunResume } from '../start/useFirstRunResume';
import { OPEN_INSPECTOR_EVENT } from '../start/home_sessions';
import { OPEN_ROOM_EVENT } from '../cards/ProposalCard';
import { conversationPool } from '../api/pool';
import { runtimeFamily } from '../api/agents';
import { readStorage, writeStorage } from '../api/credentials';
import {
  LEFT, PHONE_QUERY, dragWidth, firstPlace, readLastPlace, rightBounds, storedWidth, type Place, type View,
} from '../app/layout';
import { forgetRoomPath, takeOpenedRoom } from '../shell/opened_room';
import { PaneBoundary } from '../shell/PaneBoundary';
import { SettingsWaiters, handleSettingsRequests } from '../shell/open_settings';
import { AccountMenu } from '../shell/AccountMenu';
import { AgentsView, PhoneTabBar, UpdateBanner, type PhoneTab } from '../shell/ShellBars';
import { useDrawerKeys, useDrawerWidth, useHidingBar } from '../shell/hooks';
import { rosterTavrik } from '../start/tavrik';
import { useNeedsYou, useWorkbench } from '../workbench/Active';
import { getPanes } from '../workbench/store';

export const POLL_FAST_MS = 4_000;
export const POLL_SLOW_MS = 30_000;

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return width;
}

function usePhone(): boolean {
  const [phone, setPhone] = useState(() => window.matchMedia(PHONE_QUERY).matches);
  useEffect(() => {
    const mq = window.matchMedia(PHONE_QUERY);
    const on = () => setPhone(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return phone;
}

/** A banner's words: the title, then the detail in plain words (a raw failure text goes behind "Details"). */
function IssueText({ issue }: { issue: Issue }) {
  const plain = issueDetail(issue);
  return (
    <>
      <strong>{issue.title}</strong> <span className="banner-detail">{plain.title}</span> {issue.hint && <span className="hint">{issue.hint}</span>}
      {plain.detail && <Details>{plain.detail}</Details>}
    </>
  );
}

/** One agent in the drawer's roster; drawn again only when its agent, its selection or the client changes. */
const RosterRow = memo(function RosterRow({ agent, selected, client, open }: {
  agent: AgentSummary; selected: boolean; client: BackendClient | null; open: (agentId: string) => void;
}) {
  return (
    <li className="nav-agent" data-state={agent.state}>
      <Button variant="ghost" color="gray" className={`nav-row${selected ? ' selected' : ''}`} data-agent-id={agent.id} aria-current={selected ? 'page' : undefined} onClick={() => open(agent.id)}>
        <span className="nav-avatar"><AgentAvatar agent={agent} size={22} /><span className="status-dot" data-color={stateColor(agent.state)} aria-hidden="true" /></span> <span className="nav-agent-name">{agent.name}</span>
      </Button>
      {agent.state !== 'RUNNING' && <StateBadge state={agent.state} data-testid="roster-state" />}
      {client && <NavSessions agent={agent} client={client} selected={selected} />}
    </li>
  );
});

export function Workspace({ state, session, issues }: { state: AppState; session: AppSession; issues: Issue[] }) {
  const info = sessionOf(state)!;
  // The machine holds the client untyped; this view only ever gets a backend client.
  const client = info.client as BackendClient;
  const roster = rosterOf(state);
  // The first place waits for a roster that actually loaded (a degraded state may hold none yet).
  const loaded = state.name === 'roster-loaded';
  const phone = usePhone();
  const [settings, setSettings] = useState<string | null>(null);
  const [settingsProvider, setSettingsProvider] = useState<string | null>(null);
  const settingsWaiters = useMemo(() => new SettingsWaiters(), []);
  useEffect(() => handleSettingsRequests((target) => {
    setSettingsProvider(target.provider ?? null);
    setSettings(target.section);
    return settingsWaiters.wait();
  }), [settingsWaiters]);
  const [search, setSearch] = useState<SearchMode>(null);
  const [tutorial, setTutorial] = useState(false);
  const [newConversation, setNewConversation] = useState(false);
  // The place at which the room creator was asked for (the new-conversation dialog's "New room"):
  // only that visit to Rooms opens at the creator.
  const [roomCreator, setRoomCreator] = useState<Place | null>(null);
  const openRoomCreator = () => {
    const rooms: Place = { agentId: null, view: 'rooms', roomId: null, home: false };
    setRoomCreator(rooms);
    setPlace(rooms);
  };
  const [opened, setOpened] = useState<{ nonce: number; jump: Jump | null }>({ nonce: 0, jump: null });
  const [place, setPlace] = useState<Place | null>(null);
  const openAgent = useCallback((agentId: string) => setPlace({ agentId, view: 'chat', roomId: null, home: false }), []);
  useEffect(() => {
    const warm = setTimeout(() => void Promise.all([ChatView.preload(), Inspector.preload()]).catch(() => {}), 1500);
    return () => clearTimeout(warm);
  }, []);
  const [leftOpen, setLeftOpen] = useState(() => readStorage('desktop-ng-left-open') !== '0');
  const [rightOpen, setRightOpen] = useState(false);
  const [leftWidth, setLeftWidth] = useState(() => storedWidth(readStorage('desktop-ng-left-width'), LEFT));
  const windowWidth = useWindowWidth();
  const right = useDrawerWidth('desktop-ng-right-width', useMemo(() => rightBounds(windowWidth), [windowWidth]), 'left');
  const wideOpen = useRef({ left: leftOpen, right: rightOpen });

  // One lifecycle controller per agent for this account's client, fed every roster refresh.
  const registry = useMemo(() => new LifecycleRegistry({
    backend: lifecycleBackend(client),
    refreshRoster: () => session.send({ type: 'REFRESH' }),
    raiseIssue: (issue) => session.reportIssue(issue),
    clearIssue: (id) => session.clearIssue(id),
    mirelCheck: startCheckFor(() => (sessionOf(session.state)?.client as BackendClient | undefined) ?? null),
  }), [client, session]);
  useEffect(() => {
    if (state.name === 'roster-loaded') registry.applyRoster(roster);
  }, [registry, roster, state.name]);

  // Live agent updates while a session exists.
  const epoch = info.epoch;
  const live = state.name === 'authenticated' || state.name === 'roster-loaded';
  useEffect(() => {
    if (!live) return;
    const abort = new AbortController();
    let refreshTimer: ReturnType<typeof setTimeout> | null = null;
    const refreshSoon = () => {
      if (refreshTimer) return;
      refreshTimer = setTimeout(() => {
        refreshTimer = null;
        session.send({ type: 'REFRESH' });
      }, 500);
    };
    void subscribeAgentEvents((signal) => client.eventsToken(signal), {
      // Presence sent while no socket listened is lost: every ready socket reads the runners again.
      ready: () => {
        session.send({ type: 'SOCKET_UP', epoch });
        announceRunnersSync();
        window.dispatchEvent(new CustomEvent('desktop-ng-message-reactions', { detail: null }));
      },
      failure: (error) => {
        console.error('[quellan] Live agent updates failed:', error);
        session.send({ type: 'SOCKET_DOWN', epoch, issue: { ...classify(error, { operation: 'Live agent updates' }), kind: error instanceof APIError ? classify(error, { operation: 'Live agent updates' }).kind : 'socket' } });
      },
      frame: (frame) => {
        if (frame.type === 'roomReaction') return void window.dispatchEvent(new CustomEvent('desktop-ng-room-reaction', { detail: frame }));
        if (frame.type === 'addReaction' || frame.type === 'removeReaction') {
          return void window.dispatchEvent(new CustomEvent('desktop-ng-message-reactions', { detail: frame }));
        }
        refreshSoon();
        if (frame.type === 'runner.presence') return void window.dispatchEvent(new CustomEvent('desktop-ng-runner-presence', { detail: frame }));
        if (frame.type !== 'deployment.transition') return;
        const id = frame.agent_id!;
        const removed = () => {
          session.send({ type: 'AGENT_REMOVED', epoch, agentId: id });
          void conversationPool(info.credentials).then((pool) => pool.dropAgent(id));
        };
        if (String(frame.state ?? '').toUpperCase() === 'DELETED') return removed();
        client.getAgent(id).then(
          (agent) => session.send({ type: 'AGENT_OBSERVED', epoch, agent }),
          (error) => {
            if (error instanceof APIError && error.statusCode === 404) removed();
          });
      },
    }, abort.signal);
    return () => {
      abort.abort();
      if (refreshTimer) clearTimeout(refreshTimer);
    };
  }, [live, epoch, session, client, info.credentials]);

  // Runner presence reaches the runner inventory; panes of agents gone leave the workbench.
  useEffect(() => followRunners(client), [client]);
  useEffect(() => {
    if (loaded) prunePanes(new Set(roster.map((a) => a.id)));
  }, [loaded, roster]);

  // A needs-you item opens its session in the workbench, or the agent's conversation.
  const openItem = (item: NeedsYouItem) => {
    if (item.sessionId) {
      openPane(item.agentId, item.sessionId);
      setPlace({ agentId: null, view: 'active', roomId: null, home: false });
    } else setPlace({ agentId: item.agentId, view: 'chat', roomId: null, home: false });
  };

  // Roster polling: every 4 s while an agent is transitional, else every 30 s.
  const transitional = roster.some((a) => TRANSITIONAL_STATES.includes(a.state));
  useEffect(() => {
    if (!live) return;
    const timer = setInterval(() => session.send({ type: 'REFRESH' }), transitional ? POLL_FAST_MS : POLL_SLOW_MS);
    return () => clearInterval(timer);
  }, [live, transitional, session]);

  // The menu's "Settings…" opens General while a session exists.
  useEffect(() => {
    if (!inDesktop()) return;
    let release: (() => void) | null = null;
    let gone = false;
    listen('menu:open-settings', () => {
      if (sessionOf(session.state)) setSettings('general');
    }).then((r) => (gone ? r() : (release = r)), () => {});
    return () => {
      gone = true;
      release?.();
    };
  }, [session]);

  // The first place once the roster loads, then every change written back.
  useEffect(() => {
    if (!loaded || place) return;
    // A page opened at a room's address opens that room.
    const room = takeOpenedRoom();
    if (room) return setPlace({ agentId: null, view: 'rooms', roomId: room, home: false });
    const first = firstPlace(readLastPlace(readStorage('desktop-ng-last-place')), roster, phone);
    setPlace(first);
    if (first.openDrawer) setLeftOpen(true);
  }, [loaded, place, roster, phone]);
  useEffect(() => {
    if (!place) return;
    writeStorage('desktop-ng-last-place', JSON.stringify({ agentId: place.agentId, home: place.home, view: place.view, roomId: place.roomId }));
  }, [place]);
  useEffect(() => {
    if (!place?.agentId || !loaded || roster.some((a) => a.id === place.agentId)) return;
    setPlace({ ...place, agentId: roster[0]?.id ?? null });
  }, [roster, place, loaded]);

  useEffect(forgetRoomPath, []);
  useFirstRunResume(client, roster, loaded, (id) => setPlace({ agentId: id, view: 'chat', roomId: null, home: false }));

  // Phone layout closes both drawers and restores them when the window widens again.
  useEffect(() => {
    if (phone) {
      wideOpen.current = { left: leftOpen, right: rightOpen };
      setLeftOpen(false);
      setRightOpen(false);
    } else {
      setLeftOpen(wideOpen.current.left);
      setRightOpen(wideOpen.current.right);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phone]);

  const toggleLeft = () => setLeftOpen((v) => {
    writeStorage('desktop-ng-left-open', v ? '0' : '1');
    if (phone && !v) setRightOpen(false);
    return !v;
  });
  const toggleRight = () => setRightOpen((v) => {
    if (phone && !v) setLeftOpen(false);
    return !v;
  });
  useDrawerKeys((which) => (which === 'left' ? toggleLeft() : toggleRight()));
  // The drawer's counts: open workbench sessions and unresolved needs-you items.
  useWorkbench();
  const activeCount = getPanes().filter((p) => roster.some((a) => a.id === p.agentId)).length;
  const needsYou = useNeedsYou(roster).length;
  const tavrikAgent = rosterTavrik(roster);
  const phoneTab: PhoneTab | null = place?.view === 'rooms' ? 'rooms' : place?.view === 'agents' ? 'agents' : place?.view === 'activity' ? 'activity'
    : place?.view === 'chat' && tavrikAgent && place.agentId === tavrikAgent.id ? 'tavrik' : null;
  const onPhoneTab = (tab: PhoneTab) => {
    if (tab === 'tavrik' && tavrikAgent) setPlace({ agentId: tavrikAgent.id, view: 'chat', roomId: null, home: false });
    if (tab === 'rooms') setPlace({ agentId: null, view: 'rooms', roomId: null, home: false });
    if (tab === 'agents') setPlace({ agentId: null, view: 'agents', roomId: null, home: false });
    if (tab === 'activity') setPlace({ agentId: null, view: 'activity', roomId: null, home: false });
  };
  const mainRef = useRef<HTMLDivElement>(null);
  const topbarRef = useRef<HTMLDivElement>(null);
  const barHidden = useHidingBar(mainRef, topbarRef, phone);

  const startDrag = (e: React.PointerEvent) => {
    e.preventDefault();
    const move = (ev: PointerEvent) => setLeftWidth(dragWidth(ev.clientX, LEFT));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setLeftWidth((w) => {
        writeStorage('desktop-ng-left-width', String(w));
        return w;
      });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  // "Run now" of a scheduled job: a new conversation with the agent, its composer filled.
  const [runNonce, setRunNonce] = useState(0);
  useEffect(() => {
    const on = (ev: Event) => {
      setRunNonce((n) => n + 1);
      setPlace({ agentId: (ev as CustomEvent).detail.agentId, view: 'chat', roomId: null, home: false });
    };
    window.addEventListener(RUN_NOW_EVENT, on);
    return () => window.removeEventListener(RUN_NOW_EVENT, on);
  }, []);
  // The inspector's "New session with {name}" and its session list reopen the conversation the same way.
  // A room session listed there opens its room.
  const openRoomRef = useRef<(sessionId: string) => void>(() => {});
  useEffect(() => followSessionRequests((agentId) => {
    setRunNonce((n) => n + 1);
    setPlace({ agentId, view: 'chat', roomId: null, home: false });
  }, (sessionId) => openRoomRef.current(sessionId)), []);

  // The agent home's "Apps" opens the inspector.
  useEffect(() => {
    const on = () => setRightOpen(true);
    window.addEventListener(OPEN_INSPECTOR_EVENT, on);
    return () => window.removeEventListener(OPEN_INSPECTOR_EVENT, on);
  }, []);

  // A proposal card's "Open room".
  useEffect(() => {
    const on = (ev: Event) => {
      const roomId = (ev as CustomEvent<unknown>).detail;
      if (typeof roomId === 'string' && roomId) setPlace({ agentId: null, view: 'rooms', roomId, home: false });
    };
    window.addEventListener(OPEN_ROOM_EVENT, on);
    return () => window.removeEventListener(OPEN_ROOM_EVENT, on);
  }, []);

  // Issues raised by a view (a workspace that could not be shared with a new agent).
  const [viewIssues, setViewIssues] = useState<Issue[]>([]);
  const roomIssue = useRef<string | null>(null);
  const selected = roster.find((a) => a.id === place?.agentId) ?? null;
  const chatAgent = place?.view === 'chat' && selected && runtimeFamily(selected.runtime) !== 'generic' ? selected : null;
  // A room session opens its room; a failure's banner goes once a room opens this way.
  const openRoom = (sessionId: string) => void openRoomSession(client, sessionId, {
    show: (roomId) => {
      setViewIssues((list) => list.filter((i) => i.id !== roomIssue.current));
      setPlace({ agentId: null, view: 'rooms', roomId, home: false });
    },
    raise: (issue) => {
      roomIssue.current = issue.id;
      setViewIssues((list) => [...list.filter((i) => i.id !== issue.id), issue]);
    },
  });
  openRoomRef.current = openRoom;
  return (
    <div className="workspace" data-screen="workspace">
      {leftOpen && (
        <nav className="nav" data-testid="nav" style={{ width: leftWidth }}>
          <Button variant="soft" className="nav-new-conversation" onClick={() => setNewConversation(true)}>
            <SquarePen size={16} aria-hidden="true" />New conversation
          </Button>
          <ul className="nav-places">
            {NAV_PLACES.map(({ label, view, home, icon: Icon }) => {
              const here = Boolean(place && !place.agentId && place.view === view && Boolean(place.home) === home);
              return (
                <li key={label}><Button variant="ghost" color="gray" className={`nav-row${here ? ' selected' : ''}`} aria-current={here ? 'page' : undefined}
                  onClick={() => setPlace({ agentId: null, view, roomId: null, home })}><Icon size={16} aria-hidden="true" className="nav-icon" />{label}
                  {view === 'active' && activeCount > 0 && <Badge size="1" variant="soft" color="gray" ml="auto" data-testid="active-count">{activeCount}</Badge>}
                  {view === 'activity' && needsYou > 0 && <Badge size="1" variant="soft" color="amber" ml="auto" data-testid="activity-count">{needsYou}</Badge>}</Button>
                  {view === 'rooms' && client && (
                    <NavRooms client={client} selectedRoom={place?.view === 'rooms' ? place.roomId : null} refreshKey={`${place?.view}:${place?.roomId}`}
                      onOpen={(roomId) => setPlace({ agentId: null, view: 'rooms', roomId, home: false })} onNewRoom={openRoomCreator} />
                  )}</li>
              );
            })}
          </ul>
          <h2 className="nav-heading" id="nav-agents-heading">Agents</h2>
          <ul aria-label="Agents" data-testid="roster">
            {roster.map((agent) => (
              <RosterRow key={agent.id} agent={agent} selected={agent.id === place?.agentId} client={client} open={openAgent} />
            ))}
          </ul>
          {client && (
            <AccountMenu client={client} agentCount={roster.length} actions={{
              search: () => setSearch('workspace'),
              settings: (section) => setSettings(section),
              // On wide screens Agents is the drawer itself; on a phone it is a view.
              agents: () => (phone ? setPlace({ agentId: null, view: 'agents', roomId: null, home: false }) : setLeftOpen(true)),
              runners: () => setPlace({ agentId: null, view: 'runners', roomId: null, home: false }),
              workspaces: () => setPlace({ agentId: null, view: 'workspaces', roomId: null, home: false }),
              help: () => setTutorial(true),
              signOut: () => session.send({ type: 'SIGN_OUT' }),
            }} />
          )}
          <div className="resizer" onPointerDown={startDrag} onDoubleClick={() => {
            setLeftWidth(LEFT.def);
            writeStorage('desktop-ng-left-width', String(LEFT.def));
          }} />
        </nav>
      )}
      <div className="main" ref={mainRef} data-phone={phone ? '1' : '0'}>
        <UpdateBanner />
        {[...issues, ...viewIssues].map((issue) => (
          <div className="banner" role="alert" key={issue.id} data-issue-id={issue.id}>
            <CircleAlert size={16} aria-hidden="true" className="banner-icon" />
            <IssueText issue={issue} />
            {issue.action?.kind === 'retry' && <Button size="1" variant="soft" onClick={() => {
              const agentId = issue.id.startsWith('lifecycle:') ? issue.action?.agentId : undefined;
              // A failed first-agent flow runs again with its prompt; its issue goes.
              if (agentId && retryFirstAgentFlow(agentId)) return setViewIssues((list) => list.filter((i) => i.id !== issue.id));
              if (!(agentId && registry.retry(agentId))) session.send({ type: 'RETRY' });
            }}>{issue.action.label}</Button>}
            {issue.action?.kind === 'open-settings' && <Button size="1" variant="soft" onClick={() => setSettings('general')}>{issue.action.label}</Button>}
            {issue.action?.kind === 'delete-agent' && issue.action.agentId && <Button size="1" variant="soft" color="red" onClick={() => {
              setPlace({ agentId: issue.action!.agentId!, view: 'chat', roomId: null, home: false });
              setRightOpen(true);
              requestAgentDelete(issue.action!.agentId!);
            }}>{issue.action.label}</Button>}
          </div>
        ))}
        <div className="topbar" ref={topbarRef} data-hidden={barHidden ? '1' : '0'} hidden={barHidden}>
          <Tooltip content="Toggle navigation">
            <IconButton variant="ghost" color="gray" size="2" aria-label="Toggle navigation" onClick={toggleLeft}><PanelLeft size={18} aria-hidden="true" /></IconButton>
          </Tooltip>
          <span className="topbar-title" data-testid="title">{selected ? selected.name : ''}</span>
          <Tooltip content="Toggle details">
            <IconButton variant="ghost" color="gray" size="2" aria-label="Toggle details" onClick={toggleRight}><PanelRight size={18} aria-hidden="true" /></IconButton>
          </Tooltip>
        </div>
        <div className="pane" data-testid="pane" data-view={place?.view ?? ''}>
          <PaneBoundary name="main" resetKey={`${place?.agentId}:${place?.view}:${place?.roomId}:${opened.nonce}:${runNonce}`}>
          {state.name === 'authenticated' && inDesktop() && <p>Loading agents…</p>}
          {place?.view === 'runners' && client ? <RunnersView client={client} /> : selected ? (
            <AgentHeader agent={selected} registry={registry}>
              {place?.view === 'chat' && client && <MirelAgentCard client={client} agent={selected} />}
            </AgentHeader>
          ) : null}
          {place?.view === 'active' && client && <ActiveView client={client} credentials={info.credentials} roster={roster}
            onOpenRoom={(roomId, sessionId) => (sessionId ? openRoom(sessionId) : setPlace({ agentId: null, view: 'rooms', roomId, home: false }))} />}
          {place?.view === 'activity' && client && (
            <ActivityView client={client} roster={roster} onOpen={openItem} />
          )}
          {place?.view === 'rooms' && client && <RoomsView key={`${place.roomId ?? ''}:${roomCreator === place ? 'new' : ''}`} client={client} roster={roster} initialRoom={place.roomId}
            startCreating={roomCreator === place}
            onDirect={(id) => setPlace({ agentId: id, view: 'chat', roomId: null, home: false })}
            onIssue={(issue) => setViewIssues((list) => [...list.filter((i) => i.id !== issue.id), issue])} />}
          {place?.view === 'chat' && !place.agentId && client && state.name === 'roster-loaded' && (
            <Home client={client} roster={roster} onIssue={(issue) => setViewIssues((list) => [...list.filter((i) => i.id !== issue.id), issue])} onOpen={(agent) => {
              if (!roster.some((a) => a.id === agent.id)) session.send({ type: 'AGENT_OBSERVED', epoch, agent: mapAgent(agent as unknown as Record<string, unknown>) });
              setPlace({ agentId: agent.id, view: 'chat', roomId: null, home: false });
            }} />
          )}
          {place?.view === 'start' && client && <StartSomething client={client} roster={roster}
            onStart={(id) => setPlace({ agentId: id, view: 'chat', roomId: null, home: false })} onCreate={() => setPlace({ agentId: null, view: 'create', roomId: null, home: false })} />}
          {place?.view === 'create' && client && (
            <CreateAgent client={client} roster={roster} acquire={(id) => registry.acquire(id)} onIssue={(issue) => session.reportIssue(issue)} onCreated={(agent, issue) => {
              if (issue) setViewIssues((list) => [...list.filter((i) => i.id !== issue.id), issue]);
              session.send({ type: 'AGENT_OBSERVED', epoch, agent: mapAgent(agent as unknown as Record<string, unknown>) });
              setPlace({ agentId: agent.id, view: 'chat', roomId: null, home: false });
            }} />
          )}
          {place?.view === 'workspaces' && client && <Workspaces client={client} roster={roster} />}
          {place?.view === 'agents' && <AgentsView roster={roster} avatar={(agent) => <AgentAvatarSlot agent={agent} />}
            onOpen={(id) => setPlace({ agentId: id, view: 'chat', roomId: null, home: false })} />}
          {chatAgent && <ChatView key={`${chatAgent.id}:${opened.nonce}:${runNonce}`} agent={chatAgent} client={client} credentials={info.credentials} jump={opened.jump} onUpdate={(c) => followConversation(c)}
            lifecycle={registry}
            header={(sessionId) => <ConversationHeader client={client} roster={roster} sessionId={sessionId} onOpen={openItem} />} />}
          </PaneBoundary>
        </div>
        {phone && <PhoneTabBar current={phoneTab} tavrik={tavrikAgent} needsYou={needsYou} onTab={onPhoneTab} />}
      </div>
      {rightOpen && (
        <aside className="right" data-testid="right" style={{ width: phone ? undefined : right.width }}>
          {!phone && <div className="resizer resizer-left" role="separator" aria-orientation="vertical" aria-label="Resize details" {...right.handle} />}
          <PaneBoundary name="inspector" resetKey={selected?.id ?? ''}>
            {client && <Inspector agent={selected} client={client} registry={registry} phone={phone} standalone={phone || !chatAgent}
              onClose={() => setRightOpen(false)} onRosterChanged={() => session.send({ type: 'REFRESH' })} />}
          </PaneBoundary>
        </aside>
      )}
      {client && (
        <SearchLayer client={client} roster={roster} mode={search} onMode={setSearch} onOpen={(t) => {
          // A session opens through its agent's stored session id; a fresh key remounts the conversation.
          if (t.kind === 'session' && !t.roomId) writeStorage(`acp-session:${t.agentId}`, t.sessionId);
          const jump = t.kind === 'session' && t.jump ? { seq: t.jump.seq, query: t.jump.query, nonce: opened.nonce + 1 } : null;
          setOpened({ nonce: opened.nonce + 1, jump });
          if (t.kind === 'session' && t.roomId) openRoom(t.sessionId);
          else if (t.kind === 'room') setPlace({ agentId: null, view: 'rooms', roomId: t.roomId, home: false });
          else setPlace({ agentId: t.agentId, view: 'chat', roomId: null, home: false });
        }} />
      )}
      {tutorial && <TutorialDialog onClose={() => setTutorial(false)} />}
      {newConversation && (
        <NewConversation roster={roster} onClose={() => setNewConversation(false)}
          onDirect={(agentId) => {
            setNewConversation(false);
            newSession(agentId);
          }}
          onRoom={() => {
            setNewConversation(false);
            openRoomCreator();
          }}
          onNewAgent={() => {
            setNewConversation(false);
            setPlace({ agentId: null, view: 'create', roomId: null, home: false });
          }} />
      )}
      {settings && (
        <SettingsDialog section={settings} onSection={setSettings} client={client} provider={settingsProvider} roster={roster}
          onClose={() => {
            setSettings(null);
            setSettingsProvider(null);
            settingsWaiters.closed();
          }}
          onSignOut={() => {
            setSettings(null);
            settingsWaiters.closed();
            session.send({ type: 'SIGN_OUT' });
          }} />
      )}
    </div>
  );
}

export { mapAgent };

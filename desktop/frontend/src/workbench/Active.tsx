// The workbench ("Active"): open sessions side by side, at most three of them live conversations,
// focus mode (F / Escape), minimized chips, the add menu, and the Activity list of needs-you items.
import { ErrorText } from '../kit/ErrorText';
import { Badge, Button, DropdownMenu, Flex, Heading, IconButton, Select, Spinner, Text, Tooltip } from '@radix-ui/themes';
import { Bot, Check, Maximize2, Minus, Pencil, Plus, Settings2, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { AgentAvatar } from '../kit/AgentAvatar';
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import type { Credentials } from '../api/credentials';
import { failureItems, layoutPanes, paneKey, statusDot, type NeedsYouItem, type Pane, type PaneView } from '../sessions/rules';
import {
  approvalItems, followConversation, getPanes, isResolved, loadSession, mapSession, markResolved, noteSession,
  openPane, sessionRecord, sessionTitle, setPanes, snapshot, subscribe, type SessionRecord,
} from '../sessions/store';
import { EditSessionDialog, SessionSettingsDialog } from '../sessions/dialogs';
import { sourceBadge } from '../sessions/rules';
import { useToast } from '../kit/toast';
import { PaneBoundary } from '../kit/PaneBoundary';
import { EmptyState, LoadingState } from '../kit/states';
import './workbench.css';
import { deferred } from '../kit/deferred';
import { desktopEnabled } from '../inspector/rules';

// The conversation and the terminal are chunks of their own (the shell's roster does not wait for them).
const loading = () => <LoadingState rows={2} />;
const ChatView = deferred(() => import('../chat/Chat'), 'ChatView', loading);
const DesktopPreview = deferred(() => import('../inspector/Computer'), 'DesktopPreview', loading);
const ShellView = deferred(() => import('../inspector/Computer'), 'ShellView', loading);

export const RESOLVED_TOAST = 'Marked resolved';

export function useWorkbench(): number {
  return useSyncExternalStore(subscribe, snapshot);
}

/** The needs-you items: failed agents of the roster and pending approvals, less those resolved. */
export function useNeedsYou(roster: AgentSummary[]): NeedsYouItem[] {
  useWorkbench();
  const [now] = useState(() => Date.now());
  return [...failureItems(roster, now), ...approvalItems()].filter((i) => !isResolved(i.id));
}

/** An icon-only action of the workbench: its name is both its label and its tooltip. */
function Act({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip content={label}>
      <IconButton size="1" variant="ghost" color="gray" aria-label={label} onClick={onClick}>{children}</IconButton>
    </Tooltip>
  );
}

const typing = (el: EventTarget | null) => {
  const e = el as HTMLElement | null;
  return Boolean(e && (e.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(e.tagName)));
};

interface Props {
  client: BackendClient;
  credentials: Credentials;
  roster: AgentSummary[];
  /** A room session opens its room (the session id, when known, lets the backend name the room). */
  onOpenRoom: (roomId: string, sessionId?: string) => void;
}

export function ActiveView({ client, credentials, roster, onOpenRoom }: Props) {
  useWorkbench();
  const panes = getPanes();
  const rosterIds = useMemo(() => new Set(roster.map((a) => a.id)), [roster]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [focusMode, setFocusMode] = useState(false);
  const [menu, setMenu] = useState(false);
  const [dialog, setDialog] = useState<null | { kind: 'settings' | 'edit'; sessionId: string }>(null);
  const layout = layoutPanes(panes, chosen, rosterIds);
  const needs = useNeedsYou(roster);
  const agentOf = (id: string) => roster.find((a) => a.id === id);

  // Titles of the panes' sessions.
  useEffect(() => {
    for (const p of layout.shown) if (p.sessionId && !sessionRecord(p.sessionId)) void loadSession(client, p.sessionId);
  }, [client, layout.shown]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (dialog || menu) return;
      if (e.key === 'Escape' && focusMode) return setFocusMode(false);
      if ((e.key === 'f' || e.key === 'F') && !e.metaKey && !e.ctrlKey && !e.altKey && !typing(e.target) && !e.isComposing) {
        e.preventDefault();
        setFocusMode((v) => !v);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [focusMode, dialog, menu]);

  const update = (p: Pane, change: Partial<Pane>) => setPanes(getPanes().map((q) => (q === p ? { ...q, ...change } : q)));
  const focus = (p: Pane) => setChosen(paneKey(p));
  const shownPanes = focusMode && layout.focused ? [layout.focused] : layout.visible;
  return (
    <section className="workbench" data-testid="active" data-focus-mode={focusMode ? '1' : '0'}>
      <Flex asChild align="center" gap="2" wrap="wrap" mb="3">
        <header>
          <Heading as="h2" size="5" className="workbench-title">{focusMode ? 'Focus mode · Esc to return' : 'Active'}</Heading>
          {layout.minimized.length > 0 && (
            <Flex role="group" aria-label="Minimized sessions" gap="1" wrap="wrap">
              {layout.minimized.map((p) => (
                <Button key={paneKey(p)} size="1" variant="soft" color="gray" radius="full" onClick={() => {
                  update(p, { minimized: false });
                  focus(p);
                }}>
                  <span className={`dot ${statusDot(agentOf(p.agentId), p.sessionId, needs)}`}>●</span> {sessionTitle(p.sessionId)} · {agentOf(p.agentId)?.name}
                </Button>
              ))}
            </Flex>
          )}
          {layout.visible.length > 0 && (focusMode
            ? <Button variant="soft" color="gray" title="Return to multi-screen" onClick={() => setFocusMode(false)}>Multi-screen</Button>
            : <Button variant="soft" color="gray" title="Focus this session (F)" onClick={() => setFocusMode(true)}>Focus</Button>)}
          <DropdownMenu.Root open={menu} onOpenChange={setMenu}>
            <Tooltip content="Start or add a session">
              <DropdownMenu.Trigger>
                <IconButton variant="solid" aria-label="Start or add a session"><Plus size={16} aria-hidden="true" /></IconButton>
              </DropdownMenu.Trigger>
            </Tooltip>
            {menu && <AddMenu client={client} roster={roster} open={layout.shown} onOpenRoom={onOpenRoom} />}
          </DropdownMenu.Root>
        </header>
      </Flex>
      {layout.shown.length === 0 && (
        <EmptyState title="Your right-now workbench" action={(
          <Flex gap="2" wrap="wrap" justify="center">
            <Button onClick={() => setMenu(true)}>Start a session</Button>
            <Button variant="soft" color="gray" onClick={() => setMenu(true)}>Add recent</Button>
          </Flex>
        )}>
          Start sessions here to keep them close. Sessions you open elsewhere join too, and stay until you close them.
        </EmptyState>
      )}
      <div className="panes">
        {shownPanes.map((p) => {
          const agent = agentOf(p.agentId)!;
          const title = sessionTitle(p.sessionId);
          const live = layout.live.has(paneKey(p));
          const badge = sourceBadge(sessionRecord(p.sessionId)?.source);
          return (
            <article key={p.uid ?? paneKey(p)} className="pane-card" data-pane={paneKey(p)} data-live={live ? '1' : '0'}
              data-focused={layout.focused === p ? '1' : '0'} aria-label={`${title} · ${agent.name}`} onFocusCapture={() => focus(p)}>
              <Flex className="pane-head" align="center" gap="1" wrap="wrap" mb="2">
                <Text as="div" size="2" className="pane-title">
                  <span className={`dot ${statusDot(agent, p.sessionId, needs)}`} data-dot={statusDot(agent, p.sessionId, needs)}>●</span>
                  {' '}<strong>{title}</strong> <Text color="gray">{agent.name}</Text>
                </Text>
                {badge && <Badge color="gray" radius="full">{badge}</Badge>}
                <Act label="Focus session (F)" onClick={() => {
                  focus(p);
                  setFocusMode(true);
                }}><Maximize2 size={14} aria-hidden="true" /></Act>
                <Act label="Minimize to header" onClick={() => update(p, { minimized: true })}><Minus size={14} aria-hidden="true" /></Act>
                <Select.Root size="1" value={p.view} onValueChange={(v) => update(p, { view: v as PaneView })}>
                  <Select.Trigger variant="ghost" color="gray" aria-label="Session view" />
                  <Select.Content>
                    <Select.Item value="chat">Chat</Select.Item>
                    <Select.Item value="desktop">Desktop</Select.Item>
                    <Select.Item value="terminal">Terminal</Select.Item>
                  </Select.Content>
                </Select.Root>
                {p.sessionId && <Act label="Session settings" onClick={() => setDialog({ kind: 'settings', sessionId: p.sessionId! })}><Settings2 size={14} aria-hidden="true" /></Act>}
                {p.sessionId && <Act label="Rename session" onClick={() => setDialog({ kind: 'edit', sessionId: p.sessionId! })}><Pencil size={14} aria-hidden="true" /></Act>}
                <Act label={`Close ${title} from Active`} onClick={() => setPanes(getPanes().filter((q) => q !== p))}><X size={14} aria-hidden="true" /></Act>
              </Flex>
              <PaneBoundary name="workbench-pane" resetKey={`${paneKey(p)}:${p.view}`}>
              {p.view === 'chat' && (live
                ? <ChatView agent={agent} client={client} credentials={credentials} session={p.sessionId}
                    onUpdate={(c) => followConversation(c, p)} />
                : (
                  <Flex className="preview" direction="column" align="start" gap="2" py="3">
                    <Text as="p" size="2" color="gray">Chat with {agent.name} continues here.</Text>
                    <Button variant="soft" onClick={() => focus(p)}>Switch to this session</Button>
                  </Flex>
                ))}
              {p.view === 'desktop' && (desktopEnabled(agent.launchConfig, agent.routes, agent.has_desktop)
                ? <DesktopPreview agent={agent} client={client} />
                : <Text as="p" size="2" color="gray" className="hint" data-testid="desktop-off">Desktop is off for {agent.name}. Turn it on in the agent's settings.</Text>)}
              {p.view === 'terminal' && <ShellView agent={agent} client={client} />}
              </PaneBoundary>
            </article>
          );
        })}
      </div>
      {dialog?.kind === 'settings' && <SessionSettingsDialog client={client} sessionId={dialog.sessionId} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'edit' && <EditSessionDialog client={client} sessionId={dialog.sessionId} onClose={() => setDialog(null)} />}
    </section>
  );
}

/** "Start or add a session": a new session with any agent, or up to five recent sessions not open yet. */
function AddMenu({ client, roster, open, onOpenRoom }: { client: BackendClient; roster: AgentSummary[]; open: Pane[]; onOpenRoom: (roomId: string, sessionId?: string) => void }) {
  const [recent, setRecent] = useState<SessionRecord[] | null>(null);
  useEffect(() => {
    let gone = false;
    Promise.all(roster.map((a) => client.agents.request<Record<string, unknown>>({ path: '/sessions', query: { agent_id: a.id, limit: 5 } })
      .then((body) => readPage<Record<string, unknown>>(body ?? {}).items.map((raw) => mapSession({ agent_id: a.id, ...raw })), () => [])))
      .then((lists) => {
        if (gone) return;
        const openIds = new Set(open.map((p) => p.sessionId));
        const all = lists.flat().filter((s) => s.id && s.agent_id && !openIds.has(s.id) && roster.some((a) => a.id === s.agent_id));
        all.sort((a, b) => (Date.parse(b.updated_at ?? '') || 0) - (Date.parse(a.updated_at ?? '') || 0));
        setRecent(all.slice(0, 5));
      });
    return () => {
      gone = true;
    };
  }, [client, roster, open]);
  return (
    <DropdownMenu.Content aria-label="Start or add a session" align="end" className="workbench-add-menu">
      <DropdownMenu.Label>Start from Active · kept until closed</DropdownMenu.Label>
      {roster.map((a) => (
        <DropdownMenu.Item key={a.id} onSelect={() => openPane(a.id, null)}>New session with {a.name}</DropdownMenu.Item>
      ))}
      <DropdownMenu.Separator />
      <DropdownMenu.Label>Add running or recent</DropdownMenu.Label>
      {recent === null && <DropdownMenu.Item disabled><Spinner size="1" />Loading…</DropdownMenu.Item>}
      {recent?.length === 0 && <DropdownMenu.Item disabled>No running or recent sessions to add.</DropdownMenu.Item>}
      {recent?.map((s) => (
        <DropdownMenu.Item key={s.id} onSelect={() => {
          noteSession(s);
          if (s.room_id) onOpenRoom(s.room_id, s.id);
          else openPane(s.agent_id!, s.id);
        }}>{s.title || 'New session'} · {roster.find((a) => a.id === s.agent_id)?.name}</DropdownMenu.Item>
      ))}
      <DropdownMenu.Separator />
      <DropdownMenu.Item color="gray">Cancel</DropdownMenu.Item>
    </DropdownMenu.Content>
  );
}

const hhmm = (at: number) => new Date(at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

/** Activity: the needs-you items; opening one opens its session, "Mark resolved" hides it. */
export function ActivityView({ client, roster, onOpen }: { client: BackendClient; roster: AgentSummary[]; onOpen: (item: NeedsYouItem) => void }) {
  const items = useNeedsYou(roster);
  const [toast, toaster] = useToast();
  const [error, setError] = useState<string | null>(null);
  return (
    <section data-testid="activity" className="activity">
      <Heading as="h2" size="5" mb="3">Activity <Badge color="gray" radius="full" className="count">{items.length}</Badge></Heading>
      {toast && <Text as="p" size="2" role="status">{toast}</Text>}
      {error && <ErrorText role="alert" text={error} />}
      {items.length === 0 && <EmptyState title="Nothing needs you. Approvals, questions and failed runs show up here." icon={<Check size={22} />} />}
      <ul className="activity-list">
        {items.map((item) => {
          const agent = roster.find((a) => a.id === item.agentId);
          return (
            <li key={item.id} data-item={item.id}>
              <Button variant="ghost" color="gray" className="activity-open" onClick={() => onOpen(item)}>
                {agent ? <AgentAvatar agent={agent} size={24} /> : <span className="avatar avatar-user" aria-hidden="true" style={{ width: 24, height: 24 }}><Bot size={14} /></span>}
                <span className="activity-text"><strong>{item.title}</strong> {item.reason} · {agent?.name ?? item.agentId}
                  {item.roomName && <> · {item.roomName}</>}
                  {' '}<span className="hint">{item.kind === 'approval' ? 'Approval' : 'Failure'} {hhmm(item.at)}</span></span>
              </Button>
              <Tooltip content={`Mark resolved: ${item.title}`}>
                <IconButton variant="soft" color="gray" aria-label={`Mark resolved: ${item.title}`} onClick={() => {
                  setError(null);
                  markResolved(client, item).then(() => toaster.show(RESOLVED_TOAST), (e) => {
                    toaster.clear();
                    setError(String((e as Error).message ?? e));
                  });
                }}><Check size={14} aria-hidden="true" /></IconButton>
              </Tooltip>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

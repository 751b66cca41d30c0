// The agent inspector: the right drawer for the selected agent, with its tab list, the stack of
// detail screens above the tabs, and the header's agent actions.
import { ErrorText } from '../ui/kit/ErrorText';
import { Ellipsis, PanelRightClose, Settings2 } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { readStorage, writeStorage } from '../api/credentials';
import { messageOf } from '../api/errors';
import { runtimeLabel } from './labels';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { AgentActions } from '../ui/AgentActions';
import { agentFileAdapter, agentWorkspaces, listAgentFolder, writeAgentFile, type SharedWorkspace } from './api';
import type { FileAdapter } from '../files/adapters';
import { listRooms, roomSessions } from '../rooms/api';
import { splitRooms } from '../rooms/rules';
import { ComputerTab } from './Computer';
import { AdvancedScreen, DesktopScreen, SettingsScreen, SoulCard, SoulEditor } from './Screens';
import type { Revision } from '../cards/artifact';
import { CHAT_CARDS_EVENT, currentChatCards, sharedCard, type ChatCards } from './shared_cards';
import { Routines } from '../routines/Routines';
import { AgentFiles } from '../files/AgentFiles';
import { AgentAccess } from '../integrations/AgentAccess';
import { DocumentPreview } from '../workspaces/Workspaces';
import { workspacesHttp } from '../workspaces/api';
import { newSession, openSession } from './open_session';
import { SessionRows, SessionScreen, useAgentSessions } from '../sessions/Sessions';
import { followDeleteRequests, takeDeleteRequest } from './delete_request';
import { useManagesAgent } from './use_manages';
import { CHAT_TOOLS_EVENT, currentChatTools, type ChatTools } from './shared_tools';
import {
  FIELD_PREVIEW, SCREEN_TITLES, TABS, TOOL_CHOICES, toolModeLabel, sectionOpen, toggleSection, type ContextSection, type SectionState, backLabel, cardLine, cardTitle, checkSkill, fieldRow, notifyKey, notifyOn, tabFor, tabKey, type ScreenId, type TabId,
} from './rules';

export interface InspectorProps {
  agent: AgentSummary | null;
  client: BackendClient;
  registry: LifecycleRegistry;
  phone?: boolean;
  initialTab?: string | null;
  onClose?: () => void;
  onRosterChanged?: () => void;
  /** No conversation view shows beside the inspector: a session opens as its `session` screen first. */
  standalone?: boolean;
}

export function Inspector({ agent, client, registry, phone = false, initialTab = null, onClose, onRosterChanged, standalone = false }: InspectorProps) {
  const [tab, setTab] = useState<TabId>(() => tabFor(initialTab));
  const [stack, setStack] = useState<ScreenId[]>([]);
  // The session the `session` screen shows.
  const [chosen, setChosen] = useState<Record<string, unknown> | null>(null);
  // The shared workspace file the `knowledge` screen shows.
  const [knowledge, setKnowledge] = useState<{ workspaceId: string; path: string } | null>(null);
  const workspacesApi = useMemo(() => workspacesHttp(client), [client]);
  // Which Details sections are open, per agent, for as long as the inspector lives.
  const [sections, setSections] = useState<SectionState>({});
  const agentId = agent?.id ?? null;
  // A delete request for the agent shown opens settings then lifecycle, with the confirmation armed;
  // `armed` counts the requests, so each one shows a fresh confirmation.
  const [armed, setArmed] = useState({ count: 0, live: false });
  useEffect(() => {
    setStack([]);
    setArmed((a) => ({ ...a, live: false }));
    if (!agentId) return;
    const check = () => {
      if (!takeDeleteRequest(agentId)) return;
      setStack(['settings', 'lifecycle']);
      setArmed((a) => ({ count: a.count + 1, live: true }));
    };
    check();
    return followDeleteRequests(check);
  }, [agentId]);
  useEffect(() => {
    if (initialTab) setTab(tabFor(initialTab));
  }, [initialTab]);
  if (!agent) {
    return (
      <section className="inspector" aria-label="Agent inspector" data-testid="inspector">
        <p className="hint">Select an agent to inspect it.</p>
      </section>
    );
  }
  const push = (s: ScreenId) => {
    setArmed((a) => ({ ...a, live: false }));
    setStack((list) => [...list, s]);
  };
  const top = stack[stack.length - 1] ?? null;
  return (
    <section className="inspector" aria-label={`${agent.name} agent inspector`} data-testid="inspector" data-agent-id={agent.id}>
      <header className="row inspector-head">
        {top ? (
          <>
            <button className="plain" onClick={() => {
              setArmed((a) => ({ ...a, live: false }));
              setStack((list) => list.slice(0, -1));
            }}>← {backLabel(stack, tab)}</button>
            <strong>{SCREEN_TITLES[top]}</strong>
          </>
        ) : (
          <>
            <strong style={{ flex: 1 }}>{agent.name}</strong>
            <ActionsMenu agent={agent} onLifecycle={() => push('lifecycle')} />
            <button className="plain" aria-label="Agent settings" title="Agent settings" onClick={() => push('settings')}><Settings2 size={16} aria-hidden="true" /></button>
          </>
        )}
        {onClose && (
          <button className="plain" aria-label={phone ? `Back to ${agent.name} chat` : 'Collapse panel (⌘⇧B)'} onClick={onClose}>
            {phone ? `Back to ${agent.name} chat` : <PanelRightClose size={16} aria-hidden="true" />}
          </button>
        )}
      </header>
      {top ? (
        <div className="inspector-screen" data-screen={top}>
          {top === 'settings' && <SettingsScreen agent={agent} client={client} open={push} onSaved={onRosterChanged} />}
          {top === 'advanced' && <AdvancedScreen agent={agent} client={client} registry={registry} open={push} onSaved={onRosterChanged} />}
          {top === 'lifecycle' && <AgentActions key={armed.count} agent={agent} registry={registry} armDelete={armed.live} />}
          {top === 'soul' && <SoulEditor agent={agent} client={client} onSaved={onRosterChanged} />}
          {top === 'desktop' && <DesktopScreen agent={agent} registry={registry} onOpen={() => {
            setStack([]);
            setTab('computer');
          }} />}
          {top === 'files' && <AgentFiles client={client} agent={agent} />}
          {top === 'knowledge' && knowledge && <DocumentPreview http={workspacesApi} workspaceId={knowledge.workspaceId}
            entry={{ name: knowledge.path.split('/').pop() ?? knowledge.path, path: knowledge.path, type: 'file' }}
            onClose={() => setStack((list) => list.slice(0, -1))} />}
          {top === 'session' && chosen && <SessionScreen agent={agent} session={chosen} onOpen={() => {
            openSession(agent.id, String(chosen.id), chosen.room_id);
            if (phone) onClose?.();
          }} />}
        </div>
      ) : (
        <>
          <div role="tablist" aria-label="Inspector tabs" className="row">
            {TABS.map((t) => (
              <button key={t.id} role="tab" id={`inspector-tab-${t.id}`} aria-selected={tab === t.id} tabIndex={tab === t.id ? 0 : -1}
                title={t.tooltip} onClick={() => setTab(t.id)} onKeyDown={(e) => {
                  const next = tabKey(tab, e.key);
                  if (!next) return;
                  e.preventDefault();
                  setTab(next);
                  document.getElementById(`inspector-tab-${next}`)?.focus();
                }}>{t.label}</button>
            ))}
          </div>
          <div role="tabpanel" aria-labelledby={`inspector-tab-${tab}`} data-tab={tab}>
            {tab === 'artifacts' && <ArtifactsTab agent={agent} />}
            {tab === 'sessions' && <SessionsTab agent={agent} client={client} onOpen={(s) => {
              if (!standalone) return openSession(agent.id, String(s.id), s.room_id);
              setChosen(s);
              push('session');
            }} />}
            {tab === 'details' && <DetailsTab agent={agent} client={client} open={push} onKnowledge={(file) => {
              setKnowledge(file);
              push('knowledge');
            }}
              isOpen={(section) => sectionOpen(sections, agent.id, section)}
              toggle={(section) => setSections((state) => toggleSection(state, agent.id, section))} />}
            {tab === 'computer' && <ComputerTab agent={agent} client={client} onDesktopSettings={() => push('desktop')} />}
          </div>
        </>
      )}
    </section>
  );
}

function ActionsMenu({ agent, onLifecycle }: { agent: AgentSummary; onLifecycle: () => void }) {
  const [open, setOpen] = useState(false);
  const [notify, setNotify] = useState(() => notifyOn(readStorage(notifyKey(agent.id))));
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => setNotify(notifyOn(readStorage(notifyKey(agent.id)))), [agent.id]);
  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const items: Array<[string, () => void]> = [
    [notify ? 'Mute agent' : 'Unmute agent', () => {
      writeStorage(notifyKey(agent.id), notify ? '0' : '1');
      setNotify(!notify);
    }],
    ['Agent lifecycle', onLifecycle],
    ['Archive or delete', onLifecycle],
  ];
  return (
    <span className="menu-anchor">
      <button ref={button} className="plain" aria-haspopup="menu" aria-expanded={open} aria-label="Agent actions" onClick={() => setOpen((v) => !v)}><Ellipsis size={16} aria-hidden="true" /></button>
      {open && (
        <div ref={menu} role="menu" className="menu" onKeyDown={(e) => {
          const list = [...(menu.current?.querySelectorAll<HTMLElement>('[role=menuitem]') ?? [])];
          const i = list.indexOf(document.activeElement as HTMLElement);
          const go = (n: number) => list[(n + list.length) % list.length]?.focus();
          if (e.key === 'ArrowDown') go(i + 1);
          else if (e.key === 'ArrowUp') go(i - 1);
          else if (e.key === 'Home') go(0);
          else if (e.key === 'End') go(list.length - 1);
          else if (e.key === 'Escape') close();
          else return;
          e.preventDefault();
        }}>
          {items.map(([label, run]) => (
            <button key={label} role="menuitem" tabIndex={-1} onClick={() => {
              setOpen(false);
              run();
            }}>{label}</button>
          ))}
        </div>
      )}
    </span>
  );
}

// ---- Artifacts ----

function ArtifactsTab({ agent }: { agent: AgentSummary }) {
  const [cards, setCards] = useState<Revision[]>(() => currentChatCards(agent.id));
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    setCards(currentChatCards(agent.id));
    const on = (e: Event) => {
      const d = (e as CustomEvent<ChatCards>).detail;
      if (d.agentId === agent.id) setCards(d.cards);
    };
    window.addEventListener(CHAT_CARDS_EVENT, on);
    return () => window.removeEventListener(CHAT_CARDS_EVENT, on);
  }, [agent.id]);
  if (!cards.length) return <p className="hint">Nothing shared in this chat yet. Cards Tavrik shares will collect here.</p>;
  const now = Date.now();
  return (
    <div data-testid="inspector-artifacts">
      <h4>In this chat <span className="pill">{cards.length}</span></h4>
      <ul className="plain-list">
        {cards.map((r) => {
          const card = sharedCard(r);
          const key = `${r.sessionId}/${r.artifactId}`;
          const entries = Object.entries(card.fields);
          return (
            <li key={key} className="card" data-artifact={r.artifactId}>
              <button className="plain" aria-expanded={open === key} onClick={() => setOpen(open === key ? null : key)}>
                <strong>{cardTitle(card.title)}</strong> <span className="hint">{cardLine(card, now)}</span>
              </button>
              {open === key && (
                <>
                  <dl>{entries.slice(0, FIELD_PREVIEW).map(([k, v], i) => {
                    const row = fieldRow(k, v);
                    return <div key={i}><dt>{row.key}</dt><dd>{row.value}</dd></div>;
                  })}</dl>
                  {entries.length > FIELD_PREVIEW && <p className="hint">Showing 8 of {entries.length} fields.</p>}
                  <button className="plain" onClick={() => document.querySelector(`[data-testid=pane] article[data-artifact="${CSS.escape(r.artifactId)}"]`)
                    ?.scrollIntoView({ block: 'center' })}>Show in chat</button>
                </>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// ---- Sessions ----

function SessionsTab({ agent, client, onOpen }: { agent: AgentSummary; client: BackendClient; onOpen: (session: Record<string, unknown>) => void }) {
  const { sessions, failed, reload } = useAgentSessions(client, agent.id);
  return (
    <div data-testid="inspector-sessions">
      <button onClick={() => newSession(agent.id)}>
        New session with {agent.name}
      </button>
      {failed && <p className="error">Couldn't load sessions. <button className="plain" onClick={reload}>Retry</button></p>}
      {sessions === null ? (!failed && <p className="hint">Loading sessions…</p>) : sessions.length === 0 ? <p className="hint">No sessions yet.</p>
        : <SessionRows agent={agent} client={client} sessions={sessions} onOpen={onOpen} />}
      <Routines key={agent.id} client={client} agent={agent}
        sessions={(sessions ?? []).map((s) => ({ id: String(s.id), title: typeof s.title === 'string' ? s.title : null }))} />
    </div>
  );
}

// ---- Details ----

function DetailsTab({ agent, client, open, onKnowledge, isOpen, toggle }: {
  agent: AgentSummary; client: BackendClient; open: (s: ScreenId) => void; onKnowledge: (file: { workspaceId: string; path: string }) => void;
  isOpen: (section: ContextSection) => boolean; toggle: (section: ContextSection) => void;
}) {
  return (
    <div data-testid="inspector-details">
      <section aria-label="What it can access">
        <h3>What it can access</h3>
        <h4>People</h4>
        <Owner client={client} agent={agent} />
        <AgentAccess client={client} agent={agent} />
        <AgentRooms agent={agent} client={client} />
      </section>
      <section aria-label="Runtime"><h3>Runtime</h3><p>{runtimeLabel(agent.runtime)}</p></section>
      <section aria-label="Permissions"><h3>Permissions</h3><ToolsControl agent={agent} /></section>
      <section aria-label="Context">
        <h3>Context</h3>
        <section aria-label="Soul & instructions" data-testid="soul-section">
          <button className="plain" aria-expanded={isOpen('agent')} onClick={() => toggle('agent')}>
            {isOpen('agent') ? 'Minimize' : 'Expand'} Soul &amp; instructions
          </button>
          {isOpen('agent') && <SoulCard agent={agent} client={client} onOpen={() => open('soul')} />}
        </section>
        <h4>Files &amp; knowledge</h4>
        <button className="plain" onClick={() => open('files')}>Agent files <span className="hint">Private uploads and working files</span></button>
        <SharedKnowledge agent={agent} client={client} onOpen={onKnowledge} />
        <Skills agent={agent} client={client} expanded={isOpen('skills')} onToggle={() => toggle('skills')} />
      </section>
    </div>
  );
}

/** The open conversation's tool mode; "Unknown" while it is unset or no conversation is open. */
function ToolsControl({ agent }: { agent: AgentSummary }) {
  const [tools, setTools] = useState<ChatTools | null>(() => currentChatTools(agent.id));
  useEffect(() => {
    setTools(currentChatTools(agent.id));
    const on = (e: Event) => {
      const d = (e as CustomEvent<ChatTools | null>).detail;
      if (!d || d.agentId === agent.id) setTools(d);
    };
    window.addEventListener(CHAT_TOOLS_EVENT, on);
    return () => window.removeEventListener(CHAT_TOOLS_EVENT, on);
  }, [agent.id]);
  const known = TOOL_CHOICES.some((c) => c.mode === tools?.mode);
  return (
    <label className="row" data-testid="tools-mode">
      Tools
      <select aria-label="Tools" value={known ? tools!.mode! : ''} disabled={!tools || tools.saving} onChange={(e) => tools?.set(e.target.value)}>
        {!known && <option value="">{toolModeLabel(null)}</option>}
        {TOOL_CHOICES.map((c) => <option key={c.mode} value={c.mode}>{c.label}</option>)}
      </select>
    </label>
  );
}

/** The owner row (the user's own profile name, else "You", when the user manages the agent), and
 * for somebody else's agent the user's row with "Can use". */
function Owner({ client, agent }: { client: BackendClient; agent: AgentSummary }) {
  const manages = useManagesAgent(client, agent);
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    client.agents.request<Record<string, unknown>>({ path: '/users/profile', attempts: 1 }).then((p) => {
      const n = typeof p?.display_name === 'string' ? p.display_name.trim() : '';
      if (live && n) setName(n);
    }, () => {});
    return () => {
      live = false;
    };
  }, [client]);
  if (manages) return <p data-testid="owner">{name ?? 'You'} <span className="pill">Owner</span></p>;
  return (
    <>
      <p data-testid="owner">the owner <span className="pill">Owner</span></p>
      <p data-testid="user">{name ?? 'You'} <span className="pill">Can use</span></p>
    </>
  );
}

/** The live rooms whose members include the agent; a room whose members fail to load is left out. */
function AgentRooms({ agent, client }: { agent: AgentSummary; client: BackendClient }) {
  const [rooms, setRooms] = useState<Array<{ id: string; title: string }> | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const abort = new AbortController();
    setRooms(null);
    setFailed(false);
    (async () => {
      const { live } = splitRooms(await listRooms(client, abort.signal));
      const members = await Promise.allSettled(live.map((r) => roomSessions(client, r.id, abort.signal)));
      return live.filter((_, i) => {
        const m = members[i];
        return m.status === 'fulfilled' && m.value.some((s) => s.agents?.some((a) => a.agent_id === agent.id));
      }).map((r) => ({ id: r.id, title: r.title || 'Untitled room' }));
    })().then((list) => !abort.signal.aborted && setRooms(list), () => !abort.signal.aborted && setFailed(true));
    return () => abort.abort();
  }, [client, agent.id]);
  return (
    <div data-testid="agent-rooms">
      <h4>Rooms</h4>
      {failed ? <p className="hint">Rooms unavailable.</p> : rooms === null ? <p className="hint">Loading rooms…</p>
        : rooms.length === 0 ? <p className="hint">Not in any rooms yet.</p>
          : <ul className="plain-list">{rooms.map((r) => <li key={r.id}>{r.title}</li>)}</ul>}
    </div>
  );
}

function SharedKnowledge({ agent, client, onOpen }: { agent: AgentSummary; client: BackendClient; onOpen: (file: { workspaceId: string; path: string }) => void }) {
  const [list, setList] = useState<SharedWorkspace[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const abort = new AbortController();
    setFailed(null);
    agentWorkspaces(client, agent.id, abort.signal).then((l) => !abort.signal.aborted && setList(l),
      (e) => !abort.signal.aborted && setFailed(messageOf(e)));
    return () => abort.abort();
  }, [client, agent.id, tick]);
  if (failed) return <ErrorText text={failed}> <button className="plain" onClick={() => setTick((n) => n + 1)}>Retry</button></ErrorText>;
  if (!list) return null;
  const withFiles = list.filter((w) => w.files.length);
  const items = withFiles.reduce((n, w) => n + w.files.length, 0);
  return (
    <div data-testid="shared-knowledge">
      {list.length > 0 && (
        <>
          <h5>SHARED WORKSPACES</h5>
          <ul className="plain-list">{list.map((w) => <li key={w.id}><strong>{w.title}</strong> <span className="hint">{w.subtitle}</span></li>)}</ul>
        </>
      )}
      {withFiles.length > 0 && (
        <>
          <h5>KNOWLEDGE</h5>
          {withFiles.map((w) => (
            <ul key={w.id} className="plain-list" aria-label={w.title}>
              {w.files.slice(0, 5).map((f) => <li key={f}><button className="plain" onClick={() => onOpen({ workspaceId: w.id, path: f })}>{f}</button></li>)}
            </ul>
          ))}
          <p className="hint">{items} shared {items === 1 ? 'item' : 'items'} · {withFiles.length} {withFiles.length === 1 ? 'workspace' : 'workspaces'}</p>
        </>
      )}
    </div>
  );
}

function Skills({ agent, client, expanded, onToggle }: { agent: AgentSummary; client: BackendClient; expanded: boolean; onToggle: () => void }) {
  const [skills, setSkills] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [pasting, setPasting] = useState(false);
  // The file browser's adapter: its file grant serves the listing and the pasted skill alike.
  const files = useMemo(() => agentFileAdapter(client, agent.id), [client, agent.id]);
  useEffect(() => {
    let live = true;
    setError(null);
    listAgentFolder(client, agent.id, 'skills', files).then(
      (entries) => live && setSkills(entries.filter((e) => e.dir).map((e) => e.name).sort()),
      (e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [client, agent.id, files, tick]);
  const canPaste = !['DELETED', 'ARCHIVED', 'ARCHIVING', 'RESTORING', 'CREATING', 'STARTING', 'STOPPING'].includes(agent.state);
  return (
    <section aria-label="Skills" data-testid="skills">
      <div className="row">
        <h4 style={{ flex: 1 }}>Skills &amp; capabilities</h4>
        <button className="plain" aria-expanded={expanded} onClick={onToggle}>{expanded ? 'Minimize' : 'Expand'} Skills</button>
      </div>
      {expanded && (
        <>
          {error && <ErrorText text={error}> <button className="plain" onClick={() => setTick((n) => n + 1)}>Retry</button></ErrorText>}
          <ul className="plain-list">
            {(skills ?? []).map((s) => <li key={s}>{s} <span className="hint">Available across tasks</span></li>)}
          </ul>
          {canPaste && <button onClick={() => setPasting(true)}>+ Paste a skill</button>}
          {pasting && <PasteSkill agent={agent} client={client} files={files} onDone={() => {
            setPasting(false);
            setTick((n) => n + 1);
          }} onCancel={() => setPasting(false)} />}
        </>
      )}
    </section>
  );
}

function PasteSkill({ agent, client, files, onDone, onCancel }: { agent: AgentSummary; client: BackendClient; files: FileAdapter; onDone: () => void; onCancel: () => void }) {
  const [name, setName] = useState('');
  const [content, setContent] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    const checked = checkSkill(name, content);
    if ('error' in checked) return setError(checked.error);
    setBusy(true);
    setError(null);
    try {
      await writeAgentFile(client, agent.id, checked.path, content, files);
      onDone();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div role="dialog" aria-label="Paste a skill" className="paste-skill">
      <strong>Paste a skill</strong>
      <p className="hint">Writes skills/&lt;name&gt;/SKILL.md in {agent.name}'s workspace.</p>
      <label>Skill name <input aria-label="Skill name" value={name} onChange={(e) => setName(e.target.value)} /></label>
      <label>SKILL.md <textarea aria-label="SKILL.md" value={content} onChange={(e) => setContent(e.target.value)} /></label>
      {error && <ErrorText role="alert" text={error} />}
      <div className="row">
        <button disabled={busy} onClick={() => void save()}>Save skill</button>
        <button className="plain" onClick={onCancel}>Cancel</button>
      </div>
    </div>
  );
}

// The agent inspector: the right drawer for the selected agent, with its tab list, the stack of
// detail screens above the tabs, and the header's agent actions.
import { ErrorText } from '../kit/ErrorText';
import { EmptyState, LoadingState } from '../kit/states';
import { Field, OpenRow, SectionCard } from '../kit/Form';
import { Badge, Box, Button, Card, DropdownMenu, Flex, Heading, IconButton, Select, Tabs, Text, TextArea, TextField } from '@radix-ui/themes';
import { Plus } from 'lucide-react';
import { Ellipsis, PanelRightClose, Settings2 } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import './inspector.css';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { readStorage, writeStorage } from '../api/credentials';
import { messageOf } from '../api/errors';
import { runtimeLabel } from './labels';
import type { LifecycleRegistry } from '../agent/lifecycle';
import { AgentActions } from '../agent/AgentActions';
import { agentFileAdapter, agentWorkspaces, listAgentFolder, writeAgentFile, type SharedWorkspace } from './api';
import type { FileAdapter } from '../files/adapters';
import { listRooms, roomSessions } from '../rooms/api';
import { splitRooms } from '../rooms/rules';
import { ComputerTab } from './Computer';
import { AdvancedScreen } from './AdvancedScreen';
import { DesktopScreen } from './DesktopScreen';
import { SettingsScreen } from './SettingsScreen';
import { SoulCard, SoulEditor } from './Soul';
import type { Revision } from '../cards/artifact';
import { CHAT_CARDS_EVENT, currentChatCards, sharedCard, type ChatCards } from '../chat/shared_cards';
import { Routines } from '../routines/Routines';
import { AgentFiles } from '../files/AgentFiles';
import { AgentAccess } from '../integrations/AgentAccess';
import { DocumentPreview } from '../workspaces/Workspaces';
import { workspacesHttp } from '../workspaces/api';
import { newSession, openSession } from '../signals/open_session';
import { SessionRows, SessionScreen, useAgentSessions } from '../sessions/Sessions';
import { followDeleteRequests, takeDeleteRequest } from './delete_request';
import { useManagesAgent } from './use_manages';
import { CHAT_TOOLS_EVENT, currentChatTools, type ChatTools } from '../chat/shared_tools';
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
        <EmptyState title="Select an agent to inspect it." />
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
            <Button variant="ghost" color="gray" onClick={() => {
              setArmed((a) => ({ ...a, live: false }));
              setStack((list) => list.slice(0, -1));
            }}>← {backLabel(stack, tab)}</Button>
            <strong>{SCREEN_TITLES[top]}</strong>
          </>
        ) : (
          <>
            <strong style={{ flex: 1 }}>{agent.name}</strong>
            <ActionsMenu agent={agent} onLifecycle={() => push('lifecycle')} />
            <IconButton variant="ghost" color="gray" aria-label="Agent settings" title="Agent settings" onClick={() => push('settings')}><Settings2 size={16} aria-hidden="true" /></IconButton>
          </>
        )}
        {onClose && (
          phone
            ? <Button variant="soft" color="gray" aria-label={`Back to ${agent.name} chat`} onClick={onClose}>{`Back to ${agent.name} chat`}</Button>
            : <IconButton variant="ghost" color="gray" aria-label="Collapse panel (⌘⇧B)" onClick={onClose}><PanelRightClose size={16} aria-hidden="true" /></IconButton>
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
          <Tabs.Root value={tab} onValueChange={(v) => setTab(v as TabId)} activationMode="manual">
            <Tabs.List aria-label="Inspector tabs" className="inspector-tabs" onKeyDown={(e) => {
              // The keys move as the inspector's own rules say; the kit's roving focus stays out.
              const next = tabKey(tab, e.key);
              if (!next) return;
              e.preventDefault();
              setTab(next);
              document.getElementById(`inspector-tab-${next}`)?.focus();
            }}>
              {TABS.map((t) => (
                <Tabs.Trigger key={t.id} value={t.id} id={`inspector-tab-${t.id}`} aria-controls={`inspector-panel-${t.id}`} title={t.tooltip}>{t.label}</Tabs.Trigger>
              ))}
            </Tabs.List>
            <Tabs.Content value={tab} id={`inspector-panel-${tab}`} aria-labelledby={`inspector-tab-${tab}`} data-tab={tab} className="inspector-panel">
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
            </Tabs.Content>
          </Tabs.Root>
        </>
      )}
    </section>
  );
}

function ActionsMenu({ agent, onLifecycle }: { agent: AgentSummary; onLifecycle: () => void }) {
  const [notify, setNotify] = useState(() => notifyOn(readStorage(notifyKey(agent.id))));
  useEffect(() => setNotify(notifyOn(readStorage(notifyKey(agent.id)))), [agent.id]);
  const items: Array<[string, () => void]> = [
    [notify ? 'Mute agent' : 'Unmute agent', () => {
      writeStorage(notifyKey(agent.id), notify ? '0' : '1');
      setNotify(!notify);
    }],
    ['Agent lifecycle', onLifecycle],
    ['Archive or delete', onLifecycle],
  ];
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger>
        <IconButton variant="ghost" color="gray" aria-label="Agent actions"><Ellipsis size={16} aria-hidden="true" /></IconButton>
      </DropdownMenu.Trigger>
      <DropdownMenu.Content align="end">
        {items.map(([label, run]) => <DropdownMenu.Item key={label} onSelect={run}>{label}</DropdownMenu.Item>)}
      </DropdownMenu.Content>
    </DropdownMenu.Root>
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
  if (!cards.length) return <EmptyState title="Nothing shared in this chat yet.">Cards Tavrik shares will collect here.</EmptyState>;
  const now = Date.now();
  return (
    <div data-testid="inspector-artifacts">
      <Heading as="h4" size="2" mb="2">In this chat <Badge color="gray" radius="full">{cards.length}</Badge></Heading>
      <ul className="plain-list kit-stack artifact-list">
        {cards.map((r) => {
          const card = sharedCard(r);
          const key = `${r.sessionId}/${r.artifactId}`;
          const entries = Object.entries(card.fields);
          return (
            <Card asChild size="1" key={key}><li data-artifact={r.artifactId}>
              <Button variant="ghost" color="gray" className="wrap-button" aria-expanded={open === key} onClick={() => setOpen(open === key ? null : key)}>
                <strong>{cardTitle(card.title)}</strong> <span className="hint">{cardLine(card, now)}</span>
              </Button>
              {open === key && (
                <>
                  <dl className="kit-kv" style={{ marginTop: 8 }}>{entries.slice(0, FIELD_PREVIEW).map(([k, v], i) => {
                    const row = fieldRow(k, v);
                    return <div key={i} style={{ display: 'contents' }}><dt>{row.key}</dt><dd>{row.value}</dd></div>;
                  })}</dl>
                  {entries.length > FIELD_PREVIEW && <Text as="p" size="1" color="gray" mt="2">Showing 8 of {entries.length} fields.</Text>}
                  <Box mt="2"><Button size="1" variant="soft" onClick={() => document.querySelector(`[data-testid=pane] article[data-artifact="${CSS.escape(r.artifactId)}"]`)
                    ?.scrollIntoView({ block: 'center' })}>Show in chat</Button></Box>
                </>
              )}
            </li></Card>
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
    <Flex direction="column" gap="3" data-testid="inspector-sessions">
      <Box><Button onClick={() => newSession(agent.id)}><Plus size={14} aria-hidden="true" />New session with {agent.name}</Button></Box>
      {failed && <ErrorText role="alert" text="Couldn't load sessions."> <Button size="1" variant="soft" color="gray" onClick={reload}>Retry</Button></ErrorText>}
      {sessions === null ? (!failed && <LoadingState rows={3} label="Loading sessions…" />) : sessions.length === 0 ? <EmptyState title="No sessions yet." />
        : <SessionRows agent={agent} client={client} sessions={sessions} onOpen={onOpen} />}
      <Routines key={agent.id} client={client} agent={agent}
        sessions={(sessions ?? []).map((s) => ({ id: String(s.id), title: typeof s.title === 'string' ? s.title : null }))} />
    </Flex>
  );
}

// ---- Details ----

function DetailsTab({ agent, client, open, onKnowledge, isOpen, toggle }: {
  agent: AgentSummary; client: BackendClient; open: (s: ScreenId) => void; onKnowledge: (file: { workspaceId: string; path: string }) => void;
  isOpen: (section: ContextSection) => boolean; toggle: (section: ContextSection) => void;
}) {
  return (
    <div className="kit-stack" data-testid="inspector-details">
      <SectionCard aria-label="What it can access">
        <Heading as="h3" size="3" mb="2">What it can access</Heading>
        <Heading as="h4" size="2" mb="1">People</Heading>
        <Owner client={client} agent={agent} />
        <AgentAccess client={client} agent={agent} />
        <AgentRooms agent={agent} client={client} />
      </SectionCard>
      <SectionCard aria-label="Runtime"><Heading as="h3" size="3" mb="1">Runtime</Heading><Text as="p" size="2">{runtimeLabel(agent.runtime)}</Text></SectionCard>
      <SectionCard aria-label="Permissions"><Heading as="h3" size="3" mb="2">Permissions</Heading><ToolsControl agent={agent} /></SectionCard>
      <SectionCard aria-label="Context">
        <Heading as="h3" size="3" mb="2">Context</Heading>
        <section aria-label="Soul & instructions" data-testid="soul-section" className="kit-stack">
          <Box><Button variant="ghost" color="gray" aria-expanded={isOpen('agent')} onClick={() => toggle('agent')}>
            {isOpen('agent') ? 'Minimize' : 'Expand'} Soul &amp; instructions
          </Button></Box>
          {isOpen('agent') && <SoulCard agent={agent} client={client} onOpen={() => open('soul')} />}
        </section>
        <Heading as="h4" size="2" mt="3" mb="2">Files &amp; knowledge</Heading>
        <OpenRow title="Agent files" hint="Private uploads and working files" onClick={() => open('files')} />
        <SharedKnowledge agent={agent} client={client} onOpen={onKnowledge} />
        <Skills agent={agent} client={client} expanded={isOpen('skills')} onToggle={() => toggle('skills')} />
      </SectionCard>
    </div>
  );
}

// The kit's select takes no empty value: the unset mode stands as this one.
const UNKNOWN_MODE = 'unknown';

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
    <Flex direction="column" align="start" gap="1" data-testid="tools-mode">
      <Text size="2" weight="medium" aria-hidden="true">Tools</Text>
      <Select.Root value={known ? tools!.mode! : UNKNOWN_MODE} disabled={!tools || tools.saving} onValueChange={(v) => {
        if (v !== UNKNOWN_MODE) tools?.set(v);
      }}>
        <Select.Trigger aria-label="Tools" />
        <Select.Content position="popper">
          {!known && <Select.Item value={UNKNOWN_MODE}>{toolModeLabel(null)}</Select.Item>}
          {TOOL_CHOICES.map((c) => <Select.Item key={c.mode} value={c.mode}>{c.label}</Select.Item>)}
        </Select.Content>
      </Select.Root>
    </Flex>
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
  if (manages) return <Text as="p" size="2" mb="2" data-testid="owner">{name ?? 'You'} <Badge color="gray">Owner</Badge></Text>;
  return (
    <>
      <Text as="p" size="2" mb="1" data-testid="owner">the owner <Badge color="gray">Owner</Badge></Text>
      <Text as="p" size="2" mb="2" data-testid="user">{name ?? 'You'} <Badge color="gray">Can use</Badge></Text>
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
      <Heading as="h4" size="2" mt="3" mb="1">Rooms</Heading>
      {failed ? <Text as="p" size="2" color="red">Rooms unavailable.</Text> : rooms === null ? <LoadingState rows={2} label="Loading rooms…" />
        : rooms.length === 0 ? <Text as="p" size="2" color="gray">Not in any rooms yet.</Text>
          : <ul className="kit-rows">{rooms.map((r) => <li key={r.id}>{r.title}</li>)}</ul>}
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
  if (failed) return <ErrorText text={failed}> <Button size="1" variant="soft" color="gray" onClick={() => setTick((n) => n + 1)}>Retry</Button></ErrorText>;
  if (!list) return null;
  const withFiles = list.filter((w) => w.files.length);
  const items = withFiles.reduce((n, w) => n + w.files.length, 0);
  return (
    <div data-testid="shared-knowledge">
      {list.length > 0 && (
        <>
          <Heading as="h5" size="1" color="gray" mt="3" mb="1" className="eyebrow">SHARED WORKSPACES</Heading>
          <ul className="kit-rows">{list.map((w) => <li key={w.id}><strong>{w.title}</strong> <span className="hint">{w.subtitle}</span></li>)}</ul>
        </>
      )}
      {withFiles.length > 0 && (
        <>
          <Heading as="h5" size="1" color="gray" mt="3" mb="1" className="eyebrow">KNOWLEDGE</Heading>
          {withFiles.map((w) => (
            <ul key={w.id} className="plain-list" aria-label={w.title}>
              {w.files.slice(0, 5).map((f) => <li key={f}><Button variant="ghost" className="wrap-button" onClick={() => onOpen({ workspaceId: w.id, path: f })}>{f}</Button></li>)}
            </ul>
          ))}
          <p className="hint" style={{ fontSize: 'var(--font-size-1)' }}>{items} shared {items === 1 ? 'item' : 'items'} · {withFiles.length} {withFiles.length === 1 ? 'workspace' : 'workspaces'}</p>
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
      <Flex align="center" gap="2" mt="3" mb="1">
        <Heading as="h4" size="2" style={{ flex: 1 }}>Skills &amp; capabilities</Heading>
        <Button variant="ghost" color="gray" size="1" aria-expanded={expanded} onClick={onToggle}>{expanded ? 'Minimize' : 'Expand'} Skills</Button>
      </Flex>
      {expanded && (
        <>
          {error && <ErrorText text={error}> <Button size="1" variant="soft" color="gray" onClick={() => setTick((n) => n + 1)}>Retry</Button></ErrorText>}
          {skills === null && !error && <LoadingState rows={2} label="Loading skills…" />}
          <ul className="kit-rows">
            {(skills ?? []).map((s) => <li key={s}>{s} <span className="hint">Available across tasks</span></li>)}
          </ul>
          {canPaste && <Box mt="2"><Button variant="soft" onClick={() => setPasting(true)}>+ Paste a skill</Button></Box>}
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
    <Card asChild size="2" mt="2"><div role="dialog" aria-label="Paste a skill" className="paste-skill">
      <Text as="p" size="2" weight="medium">Paste a skill</Text>
      <Text as="p" size="1" color="gray">Writes skills/&lt;name&gt;/SKILL.md in {agent.name}'s workspace.</Text>
      <Field label="Skill name"><TextField.Root aria-label="Skill name" value={name} onChange={(e) => setName(e.target.value)} /></Field>
      <Field label="SKILL.md"><TextArea aria-label="SKILL.md" rows={6} value={content} onChange={(e) => setContent(e.target.value)} /></Field>
      {error && <ErrorText role="alert" text={error} />}
      <Flex gap="2" wrap="wrap">
        <Button disabled={busy} onClick={() => void save()}>Save skill</Button>
        <Button variant="soft" color="gray" onClick={onCancel}>Cancel</Button>
      </Flex>
    </div></Card>
  );
}

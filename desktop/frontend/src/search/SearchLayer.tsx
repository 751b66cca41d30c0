// The page's searches: the workspace search overlay (Cmd/Ctrl+K) and the search inside sessions
// (Cmd/Ctrl+Shift+F), their keyboard handling and focus return, and what opening a row asks of
// the workspace.
import { useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { Button, Dialog, Flex, Spinner, TextField, VisuallyHidden } from '@radix-ui/themes';
import { Search as SearchIcon, SearchX, TextSearch } from 'lucide-react';
import { EmptyState, ErrorState } from '../kit/states';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { listRooms } from '../rooms/api';
import { currentPins } from '../sessions/pins';
import { listSessions, memorySearch, transcriptSearch } from './api';
import { CONTENT_TEXT, ContentSearch, type ContentRow, type JumpTarget } from './content';
import {
  CATEGORY_LABELS, KINDS, PAGE, buildItems, emptyTexts, groupsFor, highlight, moveSelection, rowsOf, statusText,
  type Category, type OverlayItem, type RoomRecord, type SessionRecord,
} from './workspace';

export type SearchMode = 'workspace' | 'content' | null;

export type OpenTarget =
  | { kind: 'session'; agentId: string; sessionId: string; roomId?: string | null; jump?: JumpTarget & { query: string } }
  | { kind: 'agent'; agentId: string }
  | { kind: 'room'; roomId: string };

/** The sessions and rooms the overlay lists, read when it opens and kept for the content search's titles. */
const lists = { client: null as BackendClient | null, sessions: [] as SessionRecord[], rooms: [] as RoomRecord[] };

/** Reads both lists again; the returned function abandons the reads. */
function refreshLists(client: BackendClient, changed: () => void): () => void {
  const abort = new AbortController();
  if (lists.client !== client) Object.assign(lists, { client, sessions: [], rooms: [] });
  listSessions(client, abort.signal).then((s) => { lists.sessions = s; changed(); }, () => {});
  listRooms(client, abort.signal).then((r) => { lists.rooms = r as RoomRecord[]; changed(); }, () => {});
  return () => abort.abort();
}

export function SearchLayer({ client, roster, mode, onMode, onOpen }: {
  client: BackendClient; roster: AgentSummary[]; mode: SearchMode; onMode: (mode: SearchMode) => void; onOpen: (target: OpenTarget) => void;
}) {
  const [handoff, setHandoff] = useState('');
  const returnTo = useRef<HTMLElement | null>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  // Cmd/Ctrl+K opens the overlay (or focuses its input); Cmd/Ctrl+Shift+F toggles the content search.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.altKey || !(e.metaKey || e.ctrlKey)) return;
      const key = e.key.toLowerCase();
      if (key === 'k' && !e.shiftKey) {
        e.preventDefault();
        if (modeRef.current === 'workspace') return void document.querySelector<HTMLInputElement>('[data-search-input="workspace"]')?.focus();
        if (!modeRef.current) returnTo.current = document.activeElement as HTMLElement | null;
        setHandoff('');
        onMode('workspace');
      } else if (key === 'f' && e.shiftKey) {
        e.preventDefault();
        if (modeRef.current === 'content') return close();
        if (!modeRef.current) returnTo.current = document.activeElement as HTMLElement | null;
        onMode('content');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onMode]);

  // Opened by a button: remember what had focus.
  useEffect(() => {
    if (mode && !returnTo.current) returnTo.current = document.activeElement as HTMLElement | null;
  }, [mode]);

  const close = () => {
    // Gone at once, so that focus can leave the dialog's focus trap.
    flushSync(() => onMode(null));
    const back = returnTo.current;
    returnTo.current = null;
    if (back && back.isConnected && back !== document.body) back.focus();
    else document.querySelector<HTMLElement>('[data-search-button]')?.focus();
  };
  const open = (target: OpenTarget) => {
    returnTo.current = null;
    onMode(null);
    onOpen(target);
  };

  if (mode === 'workspace') {
    return <WorkspaceSearch client={client} roster={roster} onClose={close} onOpen={open}
      onContent={(q) => { setHandoff(q); onMode('content'); }} />;
  }
  if (mode === 'content') return <ContentSearchView client={client} roster={roster} initial={handoff} onClose={close} onOpen={open} />;
  return null;
}

/** The overlay's dialog: Escape and a click outside close it, focus stays inside, and the caller
 * decides where focus goes afterwards. */
function SearchDialog({ label, testId, onClose, dialog, children }: {
  label: string; testId: string; onClose: () => void; dialog: React.RefObject<HTMLDivElement | null>; children: React.ReactNode;
}) {
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Content className="search-dialog" aria-label={label} aria-describedby={undefined} data-testid={testId} ref={dialog}
        size="2" maxWidth="680px" align="start" onCloseAutoFocus={(e) => e.preventDefault()}>
        <VisuallyHidden><Dialog.Title>{label}</Dialog.Title></VisuallyHidden>
        {children}
      </Dialog.Content>
    </Dialog.Root>
  );
}

function Marked({ text, query }: { text: string; query: string }) {
  const h = highlight(text, query);
  if (!h) return <>{text}</>;
  return <>{h[0]}<mark>{h[1]}</mark>{h[2]}</>;
}

function WorkspaceSearch({ client, roster, onClose, onOpen, onContent }: {
  client: BackendClient; roster: AgentSummary[]; onClose: () => void; onOpen: (t: OpenTarget) => void; onContent: (query: string) => void;
}) {
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState<Category>('all');
  const [shown, setShown] = useState(PAGE);
  const [selected, setSelected] = useState(0);
  const [, setLoaded] = useState(0);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => refreshLists(client, () => setLoaded((n) => n + 1)), [client]);

  const items = useMemo(() => buildItems({ roster, sessions: lists.sessions, rooms: lists.rooms, pins: currentPins(), now: Date.now() }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [roster, lists.sessions, lists.rooms]);
  const groups = useMemo(() => groupsFor(items, query, category, shown), [items, query, category, shown]);
  const rows = useMemo(() => rowsOf(groups), [groups]);
  const total = groups.reduce((n, g) => n + g.count, 0);
  const sel = rows.length ? Math.min(selected, rows.length - 1) : -1;

  const changeQuery = (q: string) => { setQuery(q); setShown(PAGE); setSelected(0); };
  const changeCategory = (c: Category) => { setCategory(c); setShown(PAGE); setSelected(0); };
  const activate = (index: number) => {
    const row = rows[index];
    if (!row) return;
    if (row.type === 'more') {
      if (row.action === 'view-all') changeCategory(row.kind);
      else setShown((n) => n + PAGE);
      return;
    }
    const item: OverlayItem = row.item;
    if (item.kind === 'sessions') onOpen({ kind: 'session', agentId: item.agentId!, sessionId: item.id, roomId: item.roomId });
    else if (item.kind === 'agents') onOpen({ kind: 'agent', agentId: item.id });
    else onOpen({ kind: 'room', roomId: item.id });
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected(moveSelection(sel, rows.length, e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      activate(sel);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  useEffect(() => {
    dialog.current?.querySelector(`[data-row="${sel}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [sel]);

  let index = -1;
  const empty = emptyTexts(query);
  return (
    <SearchDialog label="Search workspace" testId="workspace-search" onClose={onClose} dialog={dialog}>
        <TextField.Root size="3" variant="soft" color="gray" className="search-input" autoFocus data-search-input="workspace" aria-label="Search sessions, agents and rooms" placeholder="Search sessions, agents and rooms"
          value={query} onChange={(e) => changeQuery(e.target.value)} onKeyDown={onKey}
          role="combobox" aria-expanded="true" aria-controls="search-rows" aria-activedescendant={sel >= 0 ? `search-row-${sel}` : undefined}>
          <TextField.Slot><SearchIcon size={18} aria-hidden="true" /></TextField.Slot>
        </TextField.Root>
        <Flex className="search-categories" role="group" aria-label="Categories" gap="1" wrap="wrap">
          {(['all', ...KINDS] as Category[]).map((c) => (
            <Button key={c} size="1" radius="full" variant={c === category ? 'solid' : 'soft'} color={c === category ? undefined : 'gray'} aria-pressed={c === category} onClick={() => changeCategory(c)}>{CATEGORY_LABELS[c]}</Button>
          ))}
        </Flex>
        <p role="status" className="hint" data-testid="search-status">{statusText(total, category)}</p>
        <div id="search-rows" role="listbox" aria-label="Results" className="search-rows">
          {groups.map((g) => (
            <div key={g.kind} role="group" aria-label={CATEGORY_LABELS[g.kind]}>
              <h3 className="search-group-title" aria-hidden="true">{CATEGORY_LABELS[g.kind]} <span className="hint">{g.count}</span></h3>
              {g.rows.map((item) => {
                const i = ++index;
                return (
                  <div key={`${item.kind}:${item.id}`} id={`search-row-${i}`} data-row={i} role="option" aria-selected={i === sel}
                    className={i === sel ? 'selected' : ''} onPointerMove={(e) => e.pointerType !== 'touch' && i !== sel && setSelected(i)}
                    onClick={() => activate(i)}>
                    <div><Marked text={item.title} query={query} /></div>
                    {item.meta && <div className="hint"><Marked text={item.meta} query={query} /></div>}
                  </div>
                );
              })}
              {g.more && (() => {
                const i = ++index;
                return (
                  <div id={`search-row-${i}`} data-row={i} role="option" aria-selected={i === sel} className={i === sel ? 'selected' : ''}
                    onPointerMove={(e) => e.pointerType !== 'touch' && i !== sel && setSelected(i)} onClick={() => activate(i)}>{g.more.label}</div>
                );
              })()}
            </div>
          ))}
        </div>
        {total === 0 && (
          <EmptyState title={empty.title} icon={<SearchX size={22} />}
            action={empty.clear ? <Button variant="soft" size="2" onClick={() => changeQuery('')}>Clear search</Button> : undefined}>
            {empty.body}
          </EmptyState>
        )}
        <div className="hint search-footer">
          <span className="search-keys"><kbd>↑</kbd><kbd>↓</kbd> Navigate</span><span className="search-keys"><kbd>↵</kbd> Open</span>
          <Button size="1" variant="ghost" onClick={() => onContent(query)}><TextSearch size={14} aria-hidden="true" />Search inside sessions</Button>
          <span className="search-keys search-shortcut"><kbd>⌘K</kbd> / <kbd>Ctrl K</kbd></span>
        </div>
    </SearchDialog>
  );
}

function ContentSearchView({ client, roster, initial, onClose, onOpen }: {
  client: BackendClient; roster: AgentSummary[]; initial: string; onClose: () => void; onOpen: (t: OpenTarget) => void;
}) {
  const [query, setQuery] = useState(initial);
  const [, render] = useState(0);
  const rosterRef = useRef(roster);
  rosterRef.current = roster;
  const dialog = useRef<HTMLDivElement>(null);
  const machine = useMemo(() => new ContentSearch({
    memory: (q, limit, signal) => memorySearch(client, q, limit, signal),
    transcripts: (q, limit, cursor, signal) => transcriptSearch(client, q, limit, cursor, signal),
    liveAgents: () => new Set(rosterRef.current.filter((a) => a.state !== 'ARCHIVED' && a.state !== 'DELETED').map((a) => a.id)),
    sessionInfo: (id) => {
      const s = lists.client === client ? lists.sessions.find((x) => x.id === id) : undefined;
      return s?.agent_id ? { agentId: s.agent_id, title: s.title ?? null } : null;
    },
  }), [client]);
  // The session lists give hits their agent and title when the hit lacks them.
  useEffect(() => (lists.client === client ? undefined : refreshLists(client, () => render((n) => n + 1))), [client]);
  useEffect(() => {
    const off = machine.subscribe(() => render((n) => n + 1));
    machine.setQuery(initial);
    return () => { off(); machine.close(); };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [machine]);

  const s = machine.state;
  const rows = machine.rows();
  const openRow = (row: ContentRow) => onOpen({
    kind: 'session', agentId: row.agentId, sessionId: row.sessionId,
    jump: row.jump ? { ...row.jump, query: s.query.trim() } : undefined,
  });
  const onKey = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Enter' && rows[0]) {
      e.preventDefault();
      openRow(rows[0]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  };
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 80) machine.loadMore();
  };
  const row = (r: ContentRow) => (
    <li key={r.key}>
      <Button variant="ghost" color="gray" className="content-row" data-session-id={r.sessionId} onClick={() => openRow(r)}>
        <strong>{r.title}</strong> <span className="hint">{r.excerpt}</span>
      </Button>
    </li>
  );
  return (
    <SearchDialog label="Search all sessions" testId="content-search" onClose={onClose} dialog={dialog}>
        <TextField.Root size="3" variant="soft" color="gray" className="search-input" autoFocus data-search-input="content" aria-label="Search session transcripts and memory" placeholder="Search session transcripts and memory"
          value={query} onChange={(e) => { setQuery(e.target.value); machine.setQuery(e.target.value); }} onKeyDown={onKey}>
          <TextField.Slot><TextSearch size={18} aria-hidden="true" /></TextField.Slot>
        </TextField.Root>
        <div className="search-rows" onScroll={onScroll} data-testid="content-rows">
          {s.short && <p className="hint">{CONTENT_TEXT.short}</p>}
          {!s.short && (
            <>
              <section aria-label="Semantic matches">
                <h3 className="search-group-title">SEMANTIC MATCHES</h3>
                {s.semantic.status === 'loading' && <Flex align="center" gap="2" className="hint"><Spinner size="1" />{CONTENT_TEXT.searching}</Flex>}
                {s.semantic.status === 'failed' && <ErrorState title={CONTENT_TEXT.semanticFailed} role="status" />}
                <ul>{s.semantic.rows.map(row)}</ul>
              </section>
              <section aria-label="Transcript matches">
                <h3 className="search-group-title">TRANSCRIPT MATCHES</h3>
                <ul>{s.transcript.rows.map(row)}</ul>
                {s.transcript.loadingMore && <p className="hint">{CONTENT_TEXT.loadingMore}</p>}
                {!s.transcript.loadingMore && s.transcript.hasMore && <p className="hint">{CONTENT_TEXT.more}</p>}
              </section>
              {machine.noMatches() && <p className="hint">{CONTENT_TEXT.none}</p>}
            </>
          )}
        </div>
    </SearchDialog>
  );
}

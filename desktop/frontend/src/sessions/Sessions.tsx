// An agent's session list, shared by the inspector's Sessions tab and the navigation drawer: each row
// with its title, age and source badge, plus "Session settings for {title}" and "Rename session" in
// the inspector or the pin in the drawer; the native discovery line below the drawer's list; and the
// stand-alone `session` screen with "Open session".
import { ACP_SESSIONS_CHANGED_EVENT } from '../signals/notices';
import { ChevronDown, ChevronRight, Pencil, Settings2, Star } from 'lucide-react';
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { EditSessionDialog, SessionSettingsDialog } from './dialogs';
import { discoveryLine, sessionAge, sourceBadge, type Discovery } from './rules';
import { mapSession, noteSession, sessionTitle, snapshot, subscribe } from './store';
import { agentSessions, discoveryStatus, requestDiscovery } from './api';
import { currentPins, flipPin, followPins, isPinned } from './pins';
import { openSession } from '../signals/open_session';
import './sessions.css';
import { Badge, Box, Button, Card, Heading, IconButton, Text, Tooltip } from '@radix-ui/themes';
import { ErrorState, LoadingState } from '../kit/states';

type Raw = Record<string, unknown>;

export const SESSIONS_REFRESH_MS = 30_000;
export const DISCOVERY_FAILED = ' Discovery request failed. Try again.';

export interface AgentSessionList {
  sessions: Raw[] | null;
  failed: boolean;
  /** undefined until the first read finishes; null when the status could not be read. */
  discovery: Discovery | null | undefined;
  reload: () => void;
}

/**
 * The agent's sessions (and, with `withDiscovery`, its discovery status), read together every 30 s,
 * on a change notice and on `reload`.
 */
export function useAgentSessions(client: BackendClient, agentId: string, withDiscovery = false): AgentSessionList {
  const [sessions, setSessions] = useState<Raw[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [discovery, setDiscovery] = useState<Discovery | null | undefined>(undefined);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    setSessions(null);
    setDiscovery(undefined);
  }, [client, agentId]);
  useEffect(() => {
    const abort = new AbortController();
    const load = () => {
      agentSessions(client, agentId, abort.signal).then((list) => {
        if (abort.signal.aborted) return;
        // The workbench's records give the rows their titles, so a rename shows here at once.
        for (const s of list) if (typeof s.id === 'string' && s.id) noteSession(mapSession(s));
        setSessions(list);
        setFailed(false);
      }, () => { if (!abort.signal.aborted) setFailed(true); });
      if (withDiscovery) discoveryStatus(client, agentId, abort.signal).then((d) => !abort.signal.aborted && setDiscovery(d),
        () => !abort.signal.aborted && setDiscovery(null));
    };
    load();
    const timer = setInterval(load, SESSIONS_REFRESH_MS);
    const onChanged = (e: Event) => {
      const id = (e as CustomEvent).detail?.agentId;
      if (!id || id === agentId) load();
    };
    window.addEventListener(ACP_SESSIONS_CHANGED_EVENT, onChanged);
    return () => {
      abort.abort();
      clearInterval(timer);
      window.removeEventListener(ACP_SESSIONS_CHANGED_EVENT, onChanged);
    };
  }, [client, agentId, tick, withDiscovery]);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  return { sessions, failed, discovery, reload };
}

const idOf = (s: Raw) => String(s.id ?? '');
const ageOf = (s: Raw, now: number) => {
  const when = Date.parse(String(s.updated_at ?? s.created_at ?? ''));
  return Number.isFinite(when) ? sessionAge(when, now) : null;
};

/**
 * The rows; choosing one calls `onOpen`. The inspector's rows carry the session's gear and rename;
 * the drawer's (`nav`) carry its pin instead, which keeps the narrow drawer to one button per row.
 */
export function SessionRows({ agent, client, sessions, onOpen, nav = false }: {
  agent: AgentSummary; client: BackendClient; sessions: Raw[]; onOpen: (session: Raw) => void; nav?: boolean;
}) {
  useSyncExternalStore(subscribe, snapshot);
  const [pins, setPins] = useState(currentPins);
  useEffect(() => followPins(() => setPins(currentPins())), []);
  const [dialog, setDialog] = useState<null | { kind: 'settings' | 'edit'; sessionId: string }>(null);
  const now = Date.now();
  return (
    <>
      <ul className={nav ? 'plain-list' : 'plain-list kit-rows inspector-session-rows'} data-testid="session-rows">
        {sessions.map((s) => {
          const id = idOf(s);
          const title = sessionTitle(id);
          const pinned = isPinned(pins, agent.id, id);
          const age = ageOf(s, now);
          const badge = sourceBadge(s.source);
          return (
            <li key={id} className="row session-row" data-session-row={id} data-pinned={pinned ? 'true' : 'false'}>
              {nav
                ? <Button size="1" variant="ghost" color="gray" className="nav-session-open" data-session-id={id} onClick={() => onOpen(s)}><span className="nav-session-title">{title}</span></Button>
                : <Button variant="ghost" color="gray" className="wrap-button session-open" data-session-id={id} onClick={() => onOpen(s)}>{title}</Button>}
              {badge && <Badge color="gray" size="1" className={nav ? 'pill' : undefined}>{badge}</Badge>}
              {age && <span className="hint">{age}</span>}
              {nav && <Tooltip content={pinned ? 'Unpin session' : 'Pin session'}>
                <IconButton size="1" variant="ghost" color={pinned ? 'amber' : 'gray'} aria-label={pinned ? 'Unpin session' : 'Pin session'} aria-pressed={pinned}
                  onClick={() => flipPin(agent.id, id)}><Star size={14} aria-hidden="true" fill={pinned ? 'currentColor' : 'none'} /></IconButton>
              </Tooltip>}
              {!nav && <>
                <Tooltip content={`Session settings for ${title}`}>
                  <IconButton size="1" variant="ghost" color="gray" aria-label={`Session settings for ${title}`}
                    onClick={() => setDialog({ kind: 'settings', sessionId: id })}><Settings2 size={14} aria-hidden="true" /></IconButton>
                </Tooltip>
                <Tooltip content="Rename session">
                  <IconButton size="1" variant="ghost" color="gray" aria-label="Rename session"
                    onClick={() => setDialog({ kind: 'edit', sessionId: id })}><Pencil size={14} aria-hidden="true" /></IconButton>
                </Tooltip>
              </>}
            </li>
          );
        })}
      </ul>
      {dialog?.kind === 'settings' && <SessionSettingsDialog client={client} sessionId={dialog.sessionId} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'edit' && <EditSessionDialog client={client} sessionId={dialog.sessionId} onClose={() => setDialog(null)} />}
    </>
  );
}

/** The native discovery line under the sessions, with its button. `undefined` (not read yet) shows nothing. */
export function DiscoveryLine({ agent, client, discovery, count, reload }: {
  agent: AgentSummary; client: BackendClient; discovery: Discovery | null | undefined; count: number; reload: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  // A failed request stays said until another agent, another status or the next press.
  useEffect(() => setFailed(false), [agent.id, discovery?.status]);
  if (discovery === undefined) return null;
  const line = discoveryLine(discovery, agent.state === 'RUNNING', count);
  if (!line.text && !line.button) return null;
  const press = async () => {
    if (line.button === 'Refresh status') return reload();
    setBusy(true);
    setFailed(false);
    try {
      await requestDiscovery(client, agent.id);
      reload();
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <p className="hint" data-testid="discovery-line">
      <span data-testid="discovery-text">{line.text}{failed ? DISCOVERY_FAILED : ''}</span>
      {line.button && <> <Button size="1" variant="soft" disabled={busy} onClick={() => void press()}>{busy ? 'Requesting…' : line.button}</Button></>}
    </p>
  );
}

/** The `session` screen of an inspector that stands alone: the chosen session and "Open session". */
export function SessionScreen({ agent, session, onOpen }: { agent: AgentSummary; session: Raw; onOpen: () => void }) {
  useSyncExternalStore(subscribe, snapshot);
  const id = idOf(session);
  const age = ageOf(session, Date.now());
  const badge = sourceBadge(session.source);
  return (
    <Card size="2" data-testid="session-screen" data-session-id={id}>
      <Heading as="h3" size="3">{sessionTitle(id)}</Heading>
      <Text as="p" size="2" color="gray" mb="2">{[agent.name, age].filter(Boolean).join(' · ')}</Text>
      {badge && <Box mb="2"><Badge color="gray">{badge}</Badge></Box>}
      <Button onClick={onOpen}>Open session</Button>
    </Card>
  );
}

/**
 * An agent's sessions under its row in the navigation drawer: shown for the selected agent and
 * whenever the user expands them (only shown lists are read), with pins and the discovery line.
 */
export function NavSessions({ agent, client, selected }: { agent: AgentSummary; client: BackendClient; selected: boolean }) {
  const [open, setOpen] = useState(selected);
  useEffect(() => {
    if (selected) setOpen(true);
  }, [selected, agent.id]);
  return (
    <>
      <Tooltip content={open ? 'Hide sessions' : 'Show sessions'}>
        <IconButton size="1" variant="ghost" color="gray" className="nav-sessions-toggle" aria-expanded={open} aria-label={open ? 'Hide sessions' : 'Show sessions'}
          onClick={() => setOpen((v) => !v)}>{open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}</IconButton>
      </Tooltip>
      {open && <NavSessionList agent={agent} client={client} />}
    </>
  );
}

function NavSessionList({ agent, client }: { agent: AgentSummary; client: BackendClient }) {
  const { sessions, failed, discovery, reload } = useAgentSessions(client, agent.id, true);
  return (
    <div className="nav-sessions" data-testid="nav-sessions" data-agent-id={agent.id}>
      {failed && <ErrorState title="Couldn't load sessions." action={<Button size="1" variant="soft" onClick={reload}>Retry</Button>} />}
      {sessions === null ? (!failed && <LoadingState rows={2} label="Loading sessions…" />)
        : <SessionRows agent={agent} client={client} sessions={sessions} nav onOpen={(s) => openSession(agent.id, idOf(s), s.room_id)} />}
      <DiscoveryLine agent={agent} client={client} discovery={discovery} count={sessions?.length ?? 0} reload={reload} />
    </div>
  );
}

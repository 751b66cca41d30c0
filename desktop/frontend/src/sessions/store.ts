// The workbench's page-wide state: the pane list (stored without session-less panes), session
// records read for titles, approvals published by open conversations, and resolved needs-you ids
// (kept in each session's metadata under `needs_you_resolved`).
import type { BackendClient } from '../api/client';
import { readStorage, writeStorage } from '../api/credentials';
import { onAccountReset } from '../desktop/commands';
import { announceSessionsChanged } from '../signals/notices';
import { addPane, approvalId, readPanes, writePanes, type NeedsYouItem, type Pane } from './rules';

export const PANES_KEY = 'desktop-ng-active-panes';
export const RESOLVED_KEY = 'needs_you_resolved';

type Listener = () => void;
const listeners = new Set<Listener>();
const emit = () => listeners.forEach((l) => l());

export function subscribe(l: Listener): () => void {
  listeners.add(l);
  return () => void listeners.delete(l);
}

let uids = 0;
const withUids = (list: Pane[]) => list.map((p) => (p.uid ? p : { ...p, uid: `pane-${++uids}` }));
let panes: Pane[] = withUids(readPanes(readStorage(PANES_KEY)));
let version = 0;
export const snapshot = () => version;

export function getPanes(): Pane[] {
  return panes;
}

export function setPanes(next: Pane[]): void {
  panes = withUids(next);
  version++;
  writeStorage(PANES_KEY, writePanes(next));
  emit();
}

export function openPane(agentId: string, sessionId: string | null): void {
  setPanes(addPane(panes, agentId, sessionId));
}

/** A live pane's conversation got its session id: the pane takes it in place. */
export function paneGotSession(agentId: string, from: string | null, to: string): void {
  if (panes.some((p) => p.agentId === agentId && p.sessionId === to)) return;
  const i = panes.findIndex((p) => p.agentId === agentId && p.sessionId === from);
  if (i < 0) return openPane(agentId, to);
  setPanes(panes.map((p, j) => (j === i ? { ...p, sessionId: to } : p)));
}

/** Panes of agents gone from the roster are removed once it has loaded. */
export function prunePanes(rosterIds: Set<string>): void {
  if (panes.some((p) => !rosterIds.has(p.agentId))) setPanes(panes.filter((p) => rosterIds.has(p.agentId)));
}

// Session records, for titles, sources and metadata.
export interface SessionRecord {
  id: string;
  title: string | null;
  source: string | null;
  meta: Record<string, unknown>;
  updated_at: string | null;
  agent_id: string | null;
  room_id: string | null;
}

export function mapSession(raw: Record<string, unknown>): SessionRecord {
  const meta = raw.meta && typeof raw.meta === 'object' ? (raw.meta as Record<string, unknown>) : {};
  const s = (v: unknown) => (typeof v === 'string' && v ? v : null);
  return { id: String(raw.id ?? ''), title: s(raw.title), source: s(raw.source), meta, updated_at: s(raw.updated_at), agent_id: s(raw.agent_id), room_id: s(raw.room_id) };
}

const sessions = new Map<string, SessionRecord>();
const reading = new Map<string, Promise<SessionRecord | null>>();
/** Titles shown at once while a rename saves (reverted when it fails). */
const titleOverrides = new Map<string, string | null>();

export function sessionRecord(id: string | null): SessionRecord | null {
  return id ? sessions.get(id) ?? null : null;
}

export function sessionTitle(id: string | null): string {
  if (!id) return 'New session';
  if (titleOverrides.has(id)) return titleOverrides.get(id) || 'New session';
  return sessions.get(id)?.title || 'New session';
}

export function setTitleOverride(id: string, title: string | null | undefined): void {
  if (title === undefined) titleOverrides.delete(id);
  else titleOverrides.set(id, title);
  version++;
  emit();
}

export function noteSession(record: SessionRecord): void {
  sessions.set(record.id, record);
  for (const r of resolvedIn(record)) resolved.add(r);
  version++;
  emit();
}

export function loadSession(client: BackendClient, id: string, again = false): Promise<SessionRecord | null> {
  if (!again && reading.has(id)) return reading.get(id)!;
  const p = client.agents.request<Record<string, unknown>>({ path: `/sessions/${encodeURIComponent(id)}` })
    .then((raw) => {
      const record = mapSession({ id, ...(raw ?? {}) });
      noteSession(record);
      return record;
    }, () => null);
  reading.set(id, p);
  return p;
}

// Needs-you items: approvals published by open conversations, hidden once resolved.
// Keyed by conversation: a closed conversation's items stay until resolved; only the conversation
// that raised an approval takes it back (when it was answered there).
const approvals = new Map<object, NeedsYouItem[]>();
const resolved = new Set<string>();

function resolvedIn(record: SessionRecord): string[] {
  const list = record.meta[RESOLVED_KEY];
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
}

export function publishApprovals(agentId: string, sessionId: string | null, list: Array<{ requestKey: string; title: string }>, convKey: object): void {
  const before = approvals.get(convKey) ?? [];
  const next: NeedsYouItem[] = list.map((a) => {
    const id = approvalId(agentId, sessionId, a.requestKey);
    return before.find((b) => b.id === id) ?? { id, kind: 'approval', agentId, sessionId: sessionId ?? undefined, title: a.title, reason: 'Approval needed', at: Date.now() };
  });
  if (next.length === before.length && next.every((n, i) => n === before[i])) return;
  if (next.length) approvals.set(convKey, next);
  else approvals.delete(convKey);
  version++;
  emit();
}

export function approvalItems(): NeedsYouItem[] {
  const seen = new Set<string>();
  return [...approvals.values()].flat().filter((i) => !seen.has(i.id) && Boolean(seen.add(i.id)));
}

export function isResolved(id: string): boolean {
  return resolved.has(id);
}

/**
 * Hides the item; for a session's item the id is added to the session's metadata first, and the
 * item stays (or comes back) when that write fails. Resolves once the item is resolved for good.
 */
export async function markResolved(client: BackendClient, item: NeedsYouItem): Promise<void> {
  const hide = (on: boolean) => {
    if (on) resolved.add(item.id);
    else resolved.delete(item.id);
    version++;
    emit();
  };
  if (!item.sessionId) return hide(true);
  const path = `/sessions/${encodeURIComponent(item.sessionId)}`;
  const record = (await loadSession(client, item.sessionId, true)) ?? mapSession({ id: item.sessionId });
  const list = [...new Set([...resolvedIn(record), item.id])];
  const meta = { ...record.meta, [RESOLVED_KEY]: list };
  try {
    await client.agents.request({ method: 'PATCH', path, json: { meta }, attempts: 1 });
  } catch (error) {
    // Another window may have resolved it meanwhile; only this write failed.
    if (!resolvedIn(record).includes(item.id)) hide(false);
    throw error;
  }
  noteSession({ ...record, meta });
  hide(true);
}

/** Forgets everything of the previous account. */
export function resetWorkbenchAccount(): void {
  sessions.clear();
  reading.clear();
  titleOverrides.clear();
  approvals.clear();
  resolved.clear();
  version++;
  emit();
}

onAccountReset(resetWorkbenchAccount);

const followed = new WeakMap<object, string | null>();

/**
 * Follows an open conversation: its pending approvals become needs-you items, and when it gets a
 * session id the workbench gains (or, for a pane, takes) it.
 */
export function followConversation(c: { agent: { id: string }; sessionId: string | null; approvals: Array<{ requestKey: string; title: string }> }, pane?: { sessionId: string | null }): void {
  publishApprovals(c.agent.id, c.sessionId, c.approvals, c);
  const seen = followed.has(c) ? followed.get(c)! : null;
  if (!c.sessionId || c.sessionId === seen) return;
  followed.set(c, c.sessionId);
  announceSessionsChanged(c.agent.id);
  if (pane) paneGotSession(c.agent.id, pane.sessionId, c.sessionId);
  else if (!panes.some((p) => p.agentId === c.agent.id && p.sessionId === c.sessionId)) openPane(c.agent.id, c.sessionId);
}

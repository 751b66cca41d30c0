// The transcript rebuilt from history rows: replayed messages (a reply's chunks under its first
// row), the text of a row, and whether a prompt's turn is done in history.
import type { HistoryRow, Message, SessionModes } from './types';
import { flat } from './flat_text';
import { artifactIn, receiptFor, type Receipts } from './session_state';

export const textOf = (content: unknown): string => {
  if (!content || typeof content !== 'object') return '';
  const c = content as { type?: string; text?: unknown };
  return c.type === 'text' && typeof c.text === 'string' ? c.text : '';
};

export function modesOf(raw: unknown): SessionModes | null {
  if (!raw || typeof raw !== 'object') return null;
  const m = raw as { currentModeId?: unknown; availableModes?: unknown };
  const available = Array.isArray(m.availableModes) ? m.availableModes.filter((x): x is { id: string; name?: string } =>
    Boolean(x) && typeof (x as { id?: unknown }).id === 'string') : [];
  return { currentModeId: typeof m.currentModeId === 'string' ? m.currentModeId : null, availableModes: available };
}


export function rowText(row: HistoryRow): string {
  const acp = row.acp as { params?: { prompt?: unknown[]; update?: { content?: unknown } } };
  if (Array.isArray(acp.params?.prompt)) return acp.params!.prompt!.map(textOf).join('');
  return textOf(acp.params?.update?.content);
}

/** Whether the rows after the last prompt with `promptText` show its turn ended. */
export function turnDoneInHistory(rows: HistoryRow[], promptText: string): boolean {
  let at = -1;
  rows.forEach((r, i) => {
    if (r.role === 'user' && rowText(r) === promptText) at = i;
  });
  return at >= 0 && rows.slice(at + 1).some((r) => (r.acp as { stopReason?: string }).stopReason === 'end_turn' || r.role === 'assistant'
    && (r.acp as { done?: boolean }).done === true);
}

/** History rows (sorted by seq) as messages; lines naming an artifact revision give the message its reference. */
export function replayRows(rows: HistoryRow[], agentsBase: string | null): Message[] {
  const replayed: Message[] = [];
  // Replies joined from more than one row; a reply of one row is flat already and is not copied.
  const joined = new Set<Message>();
  for (const row of rows) {
    const acp = row.acp as { params?: { update?: { sessionUpdate?: string } } };
    const text = rowText(row);
    const extra: Partial<Message> = {};
    const messageId = row.message_id ?? (acp.params as { messageId?: unknown } | undefined)?.messageId;
    if (typeof messageId === 'string' && messageId) extra.messageId = messageId;
    if (row.meta !== undefined) extra.meta = row.meta;
    if (row.role === 'user') {
      replayed.push({ id: `seq-${row.seq}`, role: 'user', text, provenance: 'replayed', seq: row.seq, ts: 0, ...extra });
    } else if (row.role === 'assistant' && acp.params?.update?.sessionUpdate === 'agent_message_chunk') {
      const last = replayed.at(-1);
      if (last && last.role === 'assistant' && !last.note) {
        last.text += text;
        joined.add(last);
      }
      else replayed.push({ id: `seq-${row.seq}`, role: 'assistant', text, provenance: 'replayed', seq: row.seq, ts: 0, status: 'completed', ...extra });
    }
  }
  for (const m of replayed) {
    // A reply joined from many rows is one flat text (see flat_text.ts).
    if (joined.has(m)) m.text = flat(m.text);
    const artifact = m.role === 'assistant' ? artifactIn(m.text, agentsBase) : null;
    if (artifact) m.artifact = artifact;
  }
  return replayed;
}

/** The turn still running: its live rows, and the newest history row seen before it was sent. */
export interface RunningTurn { user: Message | null; reply: Message | null; afterSeq: number }

/** History's messages merged with the live rows it does not hold yet.
 * - The running turn's rows always stay live; a copy of them that history holds already (read while
 *   the reply streamed) is dropped: the prompt (same message id, or same text and newer than what
 *   history held when it was sent) and everything after it.
 * - Each other history row matches one live row of the same role and text. A reply history holds
 *   in part (read mid-stream) is replaced in place by the longer live one; a live reply cut short by
 *   a lost connection gives way to the longer one history holds.
 * - Errors and notes always stay. */
export function mergeTranscript(replayed: Message[], messages: Message[], running: RunningTurn | null): Message[] {
  let rows = replayed;
  const prompt = running?.user;
  if (prompt) {
    let at = -1;
    for (let i = rows.length - 1; i >= 0; i--) {
      if (rows[i].role !== 'user') continue;
      const r = rows[i];
      const same = prompt.messageId && r.messageId ? r.messageId === prompt.messageId
        : r.text === prompt.text && (r.seq ?? -Infinity) > running.afterSeq;
      if (same) at = i;
      break;
    }
    if (at >= 0) rows = rows.slice(0, at);
  }
  const keep = new Set([running?.user, running?.reply].filter((m): m is Message => Boolean(m)));
  const out = [...rows];
  const matched = new Set<number>();
  const live = messages.filter((m) => {
    if (m.provenance !== 'live') return false;
    if (m.error || m.note || keep.has(m)) return true;
    const at = out.findIndex((r, i) => !matched.has(i) && r.provenance === 'replayed' && r.role === m.role
      && (r.text === m.text || (m.role === 'assistant' && (r.text.startsWith(m.text) || m.text.startsWith(r.text)))));
    if (at < 0) return true;
    matched.add(at);
    if (m.text.length > out[at].text.length) out[at] = { ...m, seq: out[at].seq, messageId: out[at].messageId ?? m.messageId };
    return false;
  });
  return [...out, ...live];
}

/** User messages marked with their receipts (a newer head sequence wins); null when nothing changed. */
export function withReceipts(messages: Message[], receipts: Receipts): Message[] | null {
  let changed = false;
  const next = messages.map((m) => {
    if (m.role !== 'user' || !m.messageId || (m.receiptHeadSeq ?? -1) > receipts.headSeq) return m;
    const r = receiptFor(receipts, m.messageId, m.participantId ?? null);
    if (!r || (m.receipt === r.receipt && m.receiptAt === r.receiptAt)) return m;
    changed = true;
    return { ...m, ...r, receiptHeadSeq: receipts.headSeq };
  });
  return changed ? next : null;
}

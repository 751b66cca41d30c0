// What the conversation reads from a session's backend record besides its transcript: delivery
// receipts, the native settings a new session inherits, reactions on messages, and the artifact
// revisions that messages and tool calls name.

/** One receipt row, keyed by participant, role and message id. */
export interface ReceiptRow {
  participantId: string | null;
  role: string;
  messageId: string;
  createdAt: string | null;
  deliveredAt: string | null;
  completedAt: string | null;
}

export interface Receipts { headSeq: number; rows: ReceiptRow[] }

const text = (v: unknown) => (typeof v === 'string' && v ? v : null);

/** The receipts of a session record (`receipts` {`head_seq`, `rows`}), or null when it has none. */
export function receiptsOf(record: Record<string, unknown> | null | undefined): Receipts | null {
  const raw = record?.receipts as Record<string, unknown> | null | undefined;
  if (!raw || typeof raw !== 'object') return null;
  const head = Number(raw.head_seq ?? raw.headSeq);
  const rows = Array.isArray(raw.rows) ? raw.rows : [];
  return {
    headSeq: Number.isSafeInteger(head) && head >= 0 ? head : 0,
    rows: rows.flatMap((r: Record<string, unknown>) => {
      const messageId = text(r?.message_id ?? r?.messageId);
      if (!messageId) return [];
      return [{
        participantId: text(r.participant_id ?? r.participantId), role: text(r.role) ?? 'user', messageId,
        createdAt: text(r.created_at ?? r.createdAt), deliveredAt: text(r.delivered_at ?? r.deliveredAt),
        completedAt: text(r.completed_at ?? r.completedAt),
      }];
    }),
  };
}

/** A user message's receipt: `seen` once completed, `delivered` once delivered, else none. */
export function receiptFor(receipts: Receipts, messageId: string, participantId: string | null = null):
  { receipt: 'delivered' | 'seen'; receiptAt: string } | null {
  const row = receipts.rows.find((r) => r.role === 'user' && r.messageId === messageId
    && (participantId === null || r.participantId === null || r.participantId === participantId));
  if (!row) return null;
  if (row.completedAt) return { receipt: 'seen', receiptAt: row.completedAt };
  if (row.deliveredAt) return { receipt: 'delivered', receiptAt: row.deliveredAt };
  return null;
}

/** The settings a session ran with: `model` and `mode`, from its config options or its fields. */
export function sessionSettings(record: Record<string, unknown> | null | undefined): { model?: unknown; mode?: unknown } {
  if (!record) return {};
  const out: { model?: unknown; mode?: unknown } = {};
  const options = (record.config_options ?? record.configOptions) as Array<{ id?: unknown; currentValue?: unknown; current_value?: unknown }> | undefined;
  if (Array.isArray(options)) {
    for (const o of options) {
      const value = o?.currentValue ?? o?.current_value;
      if ((o?.id === 'model' || o?.id === 'mode') && value !== undefined && value !== null) out[o.id] = value;
    }
  }
  const config = record.config as Record<string, unknown> | undefined;
  if (config && typeof config === 'object') {
    if (out.model === undefined && config.model !== undefined && config.model !== null) out.model = config.model;
    if (out.mode === undefined && config.mode !== undefined && config.mode !== null) out.mode = config.mode;
  }
  const modes = record.modes as { currentModeId?: unknown } | undefined;
  const mode = record.current_mode_id ?? modes?.currentModeId;
  if (out.mode === undefined && typeof mode === 'string' && mode) out.mode = mode;
  return out;
}

/** A reaction frame of the live agent events (`addReaction`/`removeReaction`). */
export interface ReactionFrame { type: string; agent_id: string; session_id: string; message_id: string; seq: number; meta?: unknown }

/** Reactions merged: entries of `next` replace those of `prev` with the same emoji. */
export function mergeReactions(prev: unknown, next: unknown): unknown {
  const a = prev && typeof prev === 'object' ? prev as Record<string, unknown> : {};
  const b = next && typeof next === 'object' ? next as Record<string, unknown> : {};
  const ra = a.reactions && typeof a.reactions === 'object' ? a.reactions as Record<string, unknown> : {};
  const rb = b.reactions && typeof b.reactions === 'object' ? b.reactions as Record<string, unknown> : {};
  return { ...a, ...b, reactions: { ...ra, ...rb } };
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** A published artifact revision named by a line `{agents base}/sessions/{id}/artifacts/{uuid}/revisions/1`. */
export interface ArtifactRef { sessionId: string; artifactId: string; rev: number; uri: string }

export function artifactReference(line: string, agentsBase: string | null): ArtifactRef | null {
  if (!agentsBase) return null;
  const base = agentsBase.replace(/\/+$/, '');
  let baseUrl: URL;
  try {
    baseUrl = new URL(base);
  } catch {
    return null;
  }
  if (baseUrl.protocol !== 'https:') return null;
  const trimmed = line.trim();
  if (!trimmed.startsWith(`${base}/sessions/`)) return null;
  const parts = trimmed.slice(base.length + 1).split('/');
  if (parts.length !== 6 || parts[0] !== 'sessions' || parts[2] !== 'artifacts' || parts[4] !== 'revisions' || parts[5] !== '1') return null;
  let sessionId: string;
  try {
    sessionId = decodeURIComponent(parts[1]);
  } catch {
    return null;
  }
  if (!sessionId || !UUID.test(parts[3])) return null;
  return { sessionId, artifactId: parts[3].toLowerCase(), rev: 1, uri: trimmed };
}

/** The first line of `text` that names an artifact revision. */
export function artifactIn(text: string, agentsBase: string | null): ArtifactRef | null {
  for (const line of text.split('\n')) {
    const ref = artifactReference(line, agentsBase);
    if (ref) return ref;
  }
  return null;
}

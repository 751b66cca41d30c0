// Published artifact revisions and the cards made of them: reading a revision, telling the card
// kind, the generic card's title, facts and status, the resolution receipt check and the quick reply.
import { acceptHostRequest } from '../mac/requests';

export type Decision = 'pending' | 'answered' | 'dismissed' | 'expired';
export interface ReplyOption { id: string; label: string }
export interface ReplyInteraction { kind: 'reply'; options: ReplyOption[] }
export interface Receipt { requestId?: string; optionId?: string; actorId?: string; resolvedAt?: string }

export interface Revision {
  sessionId: string;
  artifactId: string;
  rev: number;
  uri: string;
  decision: Decision | null;
  expiresAt: string | null;
  receipt: Receipt | null;
  artifact: { v: unknown; title: unknown; data: Record<string, unknown>; interaction?: ReplyInteraction; unsupported?: boolean };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

function replyInteraction(v: unknown): ReplyInteraction | null {
  if (!isObject(v) || v.kind !== 'reply' || !Array.isArray(v.options)) return null;
  const options = v.options;
  if (options.length < 1 || options.length > 8) return null;
  const seen = new Set<string>();
  const out: ReplyOption[] = [];
  for (const o of options) {
    if (!isObject(o) || typeof o.id !== 'string' || !o.id || typeof o.label !== 'string' || !o.label.trim() || seen.has(o.id)) return null;
    seen.add(o.id);
    out.push({ id: o.id, label: o.label });
  }
  return { kind: 'reply', options: out };
}

/** A revision as received, or null when it lacks its identity. */
export function readRevision(body: unknown): Revision | null {
  if (!isObject(body)) return null;
  const rev = body.rev;
  if (typeof body.sessionId !== 'string' || typeof body.artifactId !== 'string' || typeof rev !== 'number' || !Number.isInteger(rev) || rev < 1) return null;
  const a = isObject(body.artifact) ? body.artifact : {};
  const decision = ['pending', 'answered', 'dismissed', 'expired'].includes(body.decision as string) ? (body.decision as Decision) : null;
  let receipt: Receipt | null = null;
  if (isObject(body.receipt)) {
    receipt = {};
    for (const k of ['requestId', 'optionId', 'actorId', 'resolvedAt'] as const) {
      const value = text(body.receipt[k]);
      if (value !== undefined) receipt[k] = value;
    }
  }
  const artifact: Revision['artifact'] = { v: a.v, title: a.title, data: isObject(a.data) ? a.data : {} };
  if (a.interaction !== undefined && a.interaction !== null) {
    const reply = a.v === 1 ? replyInteraction(a.interaction) : null;
    if (reply) artifact.interaction = reply;
    // A well-formed interaction of another kind stays readable but cannot be answered.
    else if (a.v === 1 && isObject(a.interaction) && typeof a.interaction.kind === 'string' && a.interaction.kind !== 'reply') artifact.unsupported = true;
  }
  return {
    sessionId: body.sessionId, artifactId: body.artifactId, rev, uri: text(body.uri) ?? '', decision,
    expiresAt: text(body.expiresAt) ?? null, receipt, artifact,
  };
}

export const cardId = (r: Pick<Revision, 'sessionId' | 'artifactId' | 'rev'>) => `${r.sessionId}/${r.artifactId}/${r.rev}`;

const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

export interface ConnectionRequest { provider: string; can: string[]; cannot: string[]; reason: string | null }

export function acceptConnectionRequest(data: Record<string, unknown>): ConnectionRequest | null {
  const list = (v: unknown) => (Array.isArray(v) && v.every(nonBlank) ? (v as string[]) : null);
  const can = list(data.can);
  const cannot = list(data.cannot);
  if (!nonBlank(data.provider) || !can || !cannot) return null;
  if (data.reason !== undefined && typeof data.reason !== 'string') return null;
  return { provider: data.provider, can, cannot, reason: typeof data.reason === 'string' ? data.reason : null };
}

export type CardKind = 'host-request' | 'connection-request' | 'mail-send' | 'generic';

export function cardKind(data: Record<string, unknown>): CardKind {
  switch (data.type) {
    case 'quellan.host-request': return acceptHostRequest(data) ? 'host-request' : 'generic';
    case 'quellan.connection-request': return acceptConnectionRequest(data) ? 'connection-request' : 'generic';
    case 'quellan.mail-send': return typeof data.sendId === 'string' && data.sendId !== '' ? 'mail-send' : 'generic';
    default: return 'generic';
  }
}

const FIELD_LIMIT = 256;
const cut = (s: string) => (s.length > FIELD_LIMIT ? `${s.slice(0, FIELD_LIMIT)}…` : s);

export function cardTitle(title: unknown): string {
  return typeof title === 'string' && title.trim() !== '' && title.length <= FIELD_LIMIT ? title : 'Evidence';
}

/** The first eight data fields as shown, the overflow note, or `{}` for no fields. */
export function cardFacts(data: Record<string, unknown>): { facts: Array<[string, string]>; more: string | null; empty: boolean } {
  const entries = Object.entries(data);
  const facts = entries.slice(0, 8).map(([k, v]): [string, string] => [k === '' ? '""' : k, cut(typeof v === 'string' ? v : JSON.stringify(v) ?? String(v))]);
  return { facts, more: entries.length > 8 ? `Showing 8 of ${entries.length} fields.` : null, empty: entries.length === 0 };
}

export interface CardStatus { label: string; note: string | null; canAnswer: boolean }

export function cardStatus(r: Revision, now: number, answering = false): CardStatus {
  if (r.artifact.unsupported) {
    return { label: 'Unsupported interaction', note: 'This interaction is not supported. Its data remains readable and no response can be sent.', canAnswer: false };
  }
  if (!r.artifact.interaction) return { label: 'Published', note: null, canAnswer: false };
  switch (r.decision) {
    case 'pending': {
      const deadline = r.expiresAt ? Date.parse(r.expiresAt) : NaN;
      if (!Number.isNaN(deadline) && deadline <= now) {
        return { label: 'Expired', note: `The response deadline passed at ${r.expiresAt}.`, canAnswer: false };
      }
      return { label: answering ? 'Sending response…' : 'Awaiting your reply', note: null, canAnswer: !answering };
    }
    case 'answered': return { label: 'Answered', note: null, canAnswer: false };
    case 'dismissed': return { label: 'Dismissed', note: null, canAnswer: false };
    case 'expired': return { label: 'Expired', note: null, canAnswer: false };
    default: return { label: 'Reply state unavailable', note: 'The reply state is unavailable. No response can be sent.', canAnswer: false };
  }
}

export const RESOLUTION_TEXT = {
  noRequestId: 'A request ID could not be created. No response was sent.',
  mismatch: 'The artifact resolution receipt does not match this revision.',
  otherRequest: 'The response names a different request.',
  unsettled: 'The response did not confirm a decision.',
  unconfirmed: 'The response could not be confirmed. This question remains pending; an explicit retry uses the same request ID.',
  unavailable: 'This revision is unavailable.',
} as const;

/** Checks a resolution answer against the card it answers; the settled revision or the failure text. */
export function checkResolution(card: Revision, requestId: string, body: unknown): { revision: Revision } | { error: string } {
  const r = readRevision(body);
  if (!r || r.sessionId !== card.sessionId || r.artifactId !== card.artifactId || r.rev !== card.rev) return { error: RESOLUTION_TEXT.mismatch };
  if (r.receipt?.requestId !== undefined && r.receipt.requestId !== requestId) return { error: RESOLUTION_TEXT.otherRequest };
  if (r.decision !== 'answered' && r.decision !== 'dismissed' && r.decision !== 'expired') return { error: RESOLUTION_TEXT.unsettled };
  return { revision: r };
}

/** The body of a resolution: choose an option, or dismiss. */
export function resolutionBody(rev: number, requestId: string, optionId: string | null) {
  return optionId === null ? { v: 1, rev, requestId, intent: 'dismiss' } : { v: 1, rev, requestId, intent: 'choose', optionId };
}

/** "Open revision": the re-read revision, or null when it is not this card's. */
export function reopenedRevision(card: Revision, body: unknown): Revision | null {
  const r = readRevision(body);
  if (!r || r.sessionId !== card.sessionId || r.artifactId !== card.artifactId || r.rev !== card.rev || r.artifact.v !== 1) return null;
  return r;
}

/** Request ids: one per card, intent and option, reused for retries while the page lives. */
export class RequestIds {
  private ids = new Map<string, string>();
  constructor(private readonly make: () => string | null = () => globalThis.crypto?.randomUUID?.() ?? null) {}
  get(card: Revision, optionId: string | null): string | null {
    const key = `${cardId(card)}\n${optionId === null ? 'dismiss' : `choose\n${optionId}`}`;
    let id = this.ids.get(key);
    if (!id) {
      try {
        id = this.make() ?? undefined;
      } catch {
        id = undefined;
      }
      if (!id) return null;
      this.ids.set(key, id);
    }
    return id;
  }
}

/** The settled receipt's lines. */
export function receiptLines(r: Revision, formatTime: (iso: string) => string): { chosen: string | null; state: string } {
  const state = r.decision === 'answered' ? 'Answered' : r.decision === 'dismissed' ? 'Dismissed' : 'Expired';
  let chosen: string | null = null;
  if (r.decision === 'answered') {
    const option = r.artifact.interaction?.options.find((o) => o.id === r.receipt?.optionId);
    chosen = `Chosen reply: ${option?.label ?? r.receipt?.optionId ?? 'Receipt has no option ID'}`;
  }
  if (!r.receipt) return { chosen, state: `${state}; no actor receipt is available.` };
  const when = r.receipt.resolvedAt ? formatTime(r.receipt.resolvedAt) : '';
  return { chosen, state: `${state} by ${r.receipt.actorId ?? 'unknown actor'} · ${when}` };
}

/** The text after an answer whose label could not be sent into the chat. */
export function unsentAnswerText(agentName: string | null, canSend: boolean): string {
  return `Your answer is saved, but ${agentName || 'the agent'} hasn't heard it yet${canSend ? '.' : ' because this chat can\'t send right now.'}`;
}

export interface TranscriptItem { role: 'user' | 'assistant'; text?: string; card?: Revision }

/** The card the composer offers as a quick reply: the last reply card after the newest user message, pending and not expired. */
export function quickReply(items: TranscriptItem[], now: number): { card: Revision; option: ReplyOption; placeholder: string } | null {
  let lastUser = -1;
  items.forEach((item, i) => {
    if (item.role === 'user' && !item.card && !isHiddenGreeting(item.text)) lastUser = i;
  });
  for (let i = items.length - 1; i > lastUser; i--) {
    const card = items[i].card;
    if (!card?.artifact.interaction) continue;
    if (!cardStatus(card, now).canAnswer) return null;
    const option = card.artifact.interaction.options[0];
    return { card, option, placeholder: `${option.label}  ·  Tab to accept` };
  }
  return null;
}

export const HIDDEN_GREETING = '[Quellan greeting request, hidden from the user]';
export const isHiddenGreeting = (text: string | undefined) => typeof text === 'string' && text.startsWith(HIDDEN_GREETING);

/** Sending exactly the suggested label with no attachments answers the card instead. */
export function answersQuickReply(offer: { option: ReplyOption } | null, text: string, attachments: number): boolean {
  return offer !== null && attachments === 0 && text === offer.option.label;
}

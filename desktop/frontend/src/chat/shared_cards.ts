// The cards of the open conversation, handed from the chat view to the inspector's Artifacts tab.
import type { Revision } from '../cards/artifact';

/** A card as the Artifacts tab reads it. */
export interface SharedCard {
  title?: unknown;
  dataType?: string | null;
  interaction?: { kind?: string; state?: string; expiresAt?: string | null; chosen?: { id: string; label?: string | null } | null } | null;
  fields: Record<string, unknown>;
}

export interface ChatCards { agentId: string; cards: Revision[] }
export const CHAT_CARDS_EVENT = 'desktop-ng-chat-cards';

let last: ChatCards | null = null;

/** Called by the chat view on every render; only a changed list is announced. */
export function publishChatCards(agentId: string, cards: Revision[]): void {
  if (last && last.agentId === agentId && last.cards.length === cards.length && last.cards.every((c, i) => c === cards[i])) return;
  last = { agentId, cards };
  window.dispatchEvent(new CustomEvent<ChatCards>(CHAT_CARDS_EVENT, { detail: last }));
}

export const currentChatCards = (agentId: string): Revision[] => (last?.agentId === agentId ? last.cards : []);

/** A revision as the Artifacts tab reads it. */
export function sharedCard(r: Revision): SharedCard {
  const data = r.artifact.data ?? {};
  const option = r.artifact.interaction?.options.find((o) => o.id === r.receipt?.optionId) ?? (r.receipt?.optionId ? { id: r.receipt.optionId, label: null } : null);
  return {
    title: r.artifact.title,
    dataType: typeof data.type === 'string' ? data.type : null,
    interaction: r.artifact.interaction ? { kind: 'reply', state: r.decision ?? undefined, expiresAt: r.expiresAt, chosen: option } : null,
    fields: data,
  };
}

// The conversation's published cards: the newest revision of each artifact, from the session's
// artifact notices and from answers, with what a card needs of the conversation.
import { useEffect, useMemo, useReducer, useRef } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { ConversationController } from '../conversation/controller';
import { readRevision, type Revision, type TranscriptItem } from './artifact';
import type { CardContext } from './ArtifactCard';

export function useArtifacts(controller: ConversationController | null, client: BackendClient, agent: AgentSummary) {
  const store = useRef(new Map<string, Revision>());
  // How many transcript rows there were when each card first arrived: its place in the transcript.
  const places = useRef(new Map<string, number>());
  const [, render] = useReducer((n: number) => n + 1, 0);
  const update = (r: Revision) => {
    const key = `${r.sessionId}/${r.artifactId}`;
    const held = store.current.get(key);
    // A later revision replaces an earlier one; the same revision takes the newer state.
    if (held && held.rev > r.rev) return;
    store.current.set(key, r);
    if (!places.current.has(key)) places.current.set(key, controller?.messages.length ?? 0);
    render();
  };
  useEffect(() => {
    store.current = new Map();
    places.current = new Map();
    render();
    if (!controller) return;
    controller.onArtifact = (body) => {
      const r = readRevision(body);
      if (r) update(r);
    };
    return () => {
      controller.onArtifact = null;
    };
  }, [controller]);
  const ctx: CardContext = useMemo(() => ({
    client, agentId: agent.id, agentName: agent.name,
    canSend: controller !== null,
    async sendText(text: string) {
      if (!controller || controller.busy) return false;
      await controller.send(text, [], []);
      return controller.notice !== 'not-sent';
    },
    now: () => Date.now(),
  }), [client, agent.id, agent.name, controller]);
  /** The transcript with the cards at their places, for the quick reply. */
  const items = (): TranscriptItem[] => {
    const out: TranscriptItem[] = [];
    const cards = [...store.current.entries()].map(([key, card]) => ({ card, at: places.current.get(key) ?? 0 }));
    (controller?.messages ?? []).forEach((m, i) => {
      for (const c of cards) if (c.at === i) out.push({ role: 'assistant', card: c.card });
      out.push({ role: m.role, text: m.text });
    });
    for (const c of cards) if (c.at >= (controller?.messages.length ?? 0)) out.push({ role: 'assistant', card: c.card });
    return out;
  };
  return { list: [...store.current.values()], ctx, update, items };
}

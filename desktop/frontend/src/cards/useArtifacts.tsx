// The conversation's published cards: the newest revision of each artifact, from the session's
// artifact notices and from answers, with what a card needs of the conversation.
import { useEffect, useMemo, useReducer, useRef } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { ConversationController } from '../conversation/controller';
import { readRevision, type Revision } from './artifact';
import type { CardContext } from './ArtifactCard';

export function useArtifacts(controller: ConversationController | null, client: BackendClient, agent: AgentSummary) {
  const store = useRef(new Map<string, Revision>());
  const [, render] = useReducer((n: number) => n + 1, 0);
  const update = (r: Revision) => {
    const key = `${r.sessionId}/${r.artifactId}`;
    const held = store.current.get(key);
    // A later revision replaces an earlier one; the same revision takes the newer state.
    if (held && held.rev > r.rev) return;
    store.current.set(key, r);
    render();
  };
  useEffect(() => {
    store.current = new Map();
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
  return { list: [...store.current.values()], ctx, update };
}

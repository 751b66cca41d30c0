// The hook the inspector's screens use to tell whether the signed-in user manages the agent.
import { useEffect, useState } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { currentUserId, managesAgent } from './owner';

/** `true` until `/me` shows that somebody else owns the agent. */
export function useManagesAgent(client: BackendClient, agent: AgentSummary): boolean {
  const [me, setMe] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void currentUserId(client).then((id) => live && setMe(id));
    return () => {
      live = false;
    };
  }, [client]);
  return managesAgent(agent.user_id, me);
}

// Once the roster first loads: the first agent (not resumed yet in this page) whose first-run
// prompt is still stored is selected and started; its conversation sends the prompt once it runs.
// Later roster changes are flows of this page, which deliver their own prompts.
import { useEffect, useRef } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { lifecycleBackend } from '../agent/backend';
import { resumeCandidate } from './tavrik';
import { flows } from './Home';

const resumed = new Set<string>();

export function useFirstRunResume(client: BackendClient | null, roster: AgentSummary[], loaded: boolean, select: (agentId: string) => void) {
  const checked = useRef(false);
  useEffect(() => {
    if (!loaded || !client || checked.current) return;
    checked.current = true;
    if (flows.current) return;
    const found = resumeCandidate(roster, sessionStorage, resumed);
    if (!found) return;
    resumed.add(found.agent.id);
    select(found.agent.id);
    if (found.agent.state !== 'RUNNING') void lifecycleBackend(client).start(found.agent.id, new AbortController().signal).catch(() => {});
  }, [client, roster, loaded, select]);
}

// An agent's files: the file browser over the agent's file access, with the hidden-entry toggle.
import { useMemo } from 'react';
import { TRANSITIONAL_STATES, type AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import { FileBrowser } from './FileBrowser';
import { agentFiles } from './adapters';

export function AgentFiles({ client, agent, canWrite = true }: { client: BackendClient; agent: AgentSummary; canWrite?: boolean }) {
  const adapter = useMemo(() => agentFiles(client.agents, agent.id), [client, agent.id]);
  if (agent.state === 'DELETED') return <p className="hint">This agent is deleted.</p>;
  if (agent.state === 'FAILED' || agent.state === 'NO_NAMESPACE') return <p className="hint">Files are unavailable for this agent.</p>;
  const ready = !TRANSITIONAL_STATES.includes(agent.state) && !(agent.runner && agent.disconnected_at);
  return <FileBrowser key={agent.id} adapter={adapter} canWrite={canWrite} hiddenToggle agentReady={ready} />;
}

// An agent's avatar where the shell's new pieces show one.
import type { AgentSummary } from '../api/agents';
import { AgentAvatar } from '../kit/AgentAvatar';

export function AgentAvatarSlot({ agent }: { agent: AgentSummary }) {
  return <AgentAvatar agent={agent} size={28} />;
}

// A transcript row's text: an assistant message with one valid proposal block shows the text
// without it and the proposal card in its place.
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Message } from '../conversation/controller';
import { extractProposal } from './proposal';
import { ProposalCard } from './ProposalCard';

export function MessageText({ message, sessionId, agent, client }: { message: Message; sessionId: string | null; agent: AgentSummary; client: BackendClient }) {
  const found = message.role === 'assistant' && message.status !== 'streaming' && sessionId ? extractProposal(message.text) : null;
  if (!found) return <span className="text">{message.text}</span>;
  return (
    <>
      <span className="text">{found.text}</span>
      <ProposalCard proposal={found.proposal} sessionId={sessionId!} messageId={message.messageId ?? message.id} proposer={{ id: agent.id, name: agent.name }} client={client} />
    </>
  );
}

// A transcript row's text: an agent's reply as Markdown (parsed again only in the block being
// written while it streams), the user's own words as typed; an assistant message with one valid
// proposal block shows the text without it and the proposal card in its place.
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Message } from '../conversation/controller';
import { MarkdownText } from '../ui/kit/LazyMarkdown';
import { PlainText } from '../ui/kit/PlainText';
import { extractProposal } from './proposal';
import { ProposalCard } from './ProposalCard';

export function MessageText({ message, sessionId, agent, client }: { message: Message; sessionId: string | null; agent: AgentSummary; client: BackendClient }) {
  const found = message.role === 'assistant' && message.status !== 'streaming' && sessionId ? extractProposal(message.text) : null;
  if (!found) return <Body message={message} text={message.text} />;
  return (
    <>
      <Body message={message} text={found.text} />
      <ProposalCard proposal={found.proposal} sessionId={sessionId!} messageId={message.messageId ?? message.id} proposer={{ id: agent.id, name: agent.name }} client={client} />
    </>
  );
}

function Body({ message, text }: { message: Message; text: string }) {
  if (message.role === 'assistant' && !message.error && !message.note) {
    return <MarkdownText className="text" text={text} streaming={message.status === 'streaming'} />;
  }
  return <PlainText className="text" text={text} />;
}

// A transcript row's text: an assistant message with one valid proposal block shows the text
// without it and the proposal card in its place.
import { useLayoutEffect, useRef } from 'react';
import type { AgentSummary } from '../api/agents';
import type { BackendClient } from '../api/client';
import type { Message } from '../conversation/controller';
import { extractProposal } from './proposal';
import { ProposalCard } from './ProposalCard';

export function MessageText({ message, sessionId, agent, client }: { message: Message; sessionId: string | null; agent: AgentSummary; client: BackendClient }) {
  const found = message.role === 'assistant' && message.status !== 'streaming' && sessionId ? extractProposal(message.text) : null;
  if (!found) return <PlainText message={message} />;
  return (
    <>
      <span className="text">{found.text}</span>
      <ProposalCard proposal={found.proposal} sessionId={sessionId!} messageId={message.messageId ?? message.id} proposer={{ id: agent.id, name: agent.name }} client={client} />
    </>
  );
}

/** The text set on the DOM here rather than given to React as a child: React keeps the previous
 * render's children beside the current ones, and for a reply that streamed that is a second copy of
 * it (the last text shown while streaming, as it was built) for as long as the row does not render. */
function PlainText({ message }: { message: Message }) {
  const node = useRef<HTMLSpanElement | null>(null);
  const shown = useRef('');
  useLayoutEffect(() => {
    if (!node.current || shown.current === message.text) return;
    shown.current = message.text;
    node.current.textContent = message.text;
  });
  return <span className="text" ref={node} />;
}

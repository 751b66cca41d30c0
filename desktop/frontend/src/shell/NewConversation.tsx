// The new-conversation dialog: a direct message (a new session with one agent, chosen from the
// roster) or a new room (the room creator).
import { useState } from 'react';
import { Badge, Button, Flex, Heading, Text } from '@radix-ui/themes';
import { ChevronLeft, MessageCircle, MessagesSquare, Plus } from 'lucide-react';
import type { AgentSummary } from '../api/agents';
import { AgentAvatar } from '../ui/kit/AgentAvatar';
import { EmptyState } from '../ui/kit/states';
import { Modal } from '../ui/kit/Modal';
import { stateLabel } from '../ui/kit/StateBadge';

/** Agents a direct message can go to: archived and deleted ones cannot talk. */
export const messageable = (roster: AgentSummary[]) => roster.filter((a) => a.state !== 'ARCHIVED' && a.state !== 'DELETED');

export function NewConversation({ roster, onClose, onDirect, onRoom, onNewAgent }: {
  roster: AgentSummary[]; onClose(): void;
  /** A new one-agent session with this agent. */
  onDirect(agentId: string): void;
  /** The room creator. */
  onRoom(): void;
  onNewAgent(): void;
}) {
  const [step, setStep] = useState<'choose' | 'direct'>('choose');
  const agents = messageable(roster);
  return (
    <Modal label="New conversation" onClose={onClose} width="480px" testId="new-conversation">
      <Flex direction="column" gap="3" className="modal-body new-conversation">
        <Heading as="h2" size="4">{step === 'choose' ? 'New conversation' : 'Direct message'}</Heading>
        {step === 'choose' ? (
          <Flex direction="column" gap="2">
            <Button variant="surface" color="gray" size="3" className="new-conversation-choice" onClick={() => setStep('direct')}>
              <MessageCircle size={18} aria-hidden="true" />
              <span className="new-conversation-text"><Text as="span" weight="medium">Direct message</Text><Text as="span" size="2" color="gray">A new session with one agent.</Text></span>
            </Button>
            <Button variant="surface" color="gray" size="3" className="new-conversation-choice" onClick={onRoom}>
              <MessagesSquare size={18} aria-hidden="true" />
              <span className="new-conversation-text"><Text as="span" weight="medium">New room</Text><Text as="span" size="2" color="gray">Several agents in one conversation.</Text></span>
            </Button>
          </Flex>
        ) : agents.length === 0 ? (
          <EmptyState title="No agent to message yet." icon={<MessageCircle size={22} />}
            action={<Button variant="soft" onClick={onNewAgent}><Plus size={15} aria-hidden="true" />New agent</Button>}>
            Create an agent first, then start a conversation with it.
          </EmptyState>
        ) : (
          <ul className="new-conversation-agents" aria-label="Agents">
            {agents.map((agent) => (
              <li key={agent.id}>
                <Button variant="ghost" color="gray" size="3" className="new-conversation-agent" onClick={() => onDirect(agent.id)}>
                  <AgentAvatar agent={agent} size={24} />
                  <Text as="span" weight="medium" truncate>{agent.name}</Text>
                  {agent.state !== 'RUNNING' && <Badge size="1" variant="soft" color="gray" ml="auto">{stateLabel(agent.state)}</Badge>}
                </Button>
              </li>
            ))}
          </ul>
        )}
        <div className="kit-dialog-actions">
          {step === 'direct' && <Button variant="soft" color="gray" onClick={() => setStep('choose')}><ChevronLeft size={15} aria-hidden="true" />Back</Button>}
          <Button variant="soft" color="gray" onClick={onClose}>Cancel</Button>
        </div>
      </Flex>
    </Modal>
  );
}

// The agent-and-room proposal card: one click creates and starts the proposed agent, then a room
// with the proposer and the new agent, resuming from the progress stored on this device.
import { ErrorText } from '../kit/ErrorText';
import { useState } from 'react';
import { Button, Spinner, Text } from '@radix-ui/themes';
import { CircleCheck, DoorOpen, Sparkles } from 'lucide-react';
import { CardFrame } from './CardFrame';
import type { BackendClient } from '../api/client';
import { lifecycleBackend } from '../agent/backend';
import { creationBody } from '../rules/creation';
import { entitlements } from '../create/api';
import { pickSize, randomAgentName } from '../create/rules';
import { progressKey, proposalFailure, readProgress, runProposal, type Proposal } from './proposal';

/** Asks the workspace to show a room (detail: the room id). */
export const OPEN_ROOM_EVENT = 'desktop-ng-open-room';

export function ProposalCard({ proposal, sessionId, messageId, proposer, client }: {
  proposal: Proposal; sessionId: string; messageId: string; proposer: { id: string; name: string }; client: BackendClient;
}) {
  const key = progressKey(sessionId, messageId);
  const [step, setStep] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [roomId, setRoomId] = useState(() => readProgress(localStorage.getItem(key))?.roomId ?? null);
  const name = proposal.agent.name;
  const run = async () => {
    if (step) return;
    setError(null);
    try {
      const finished = await runProposal(key, proposal, proposer.id, {
        storage: localStorage,
        progress: setStep,
        async createAgent(_proposed, goal, handle) {
          const size = pickSize(await entitlements(client).catch(() => null));
          const built = creationBody({ runtime: 'opencode', name: randomAgentName(), description: goal, handle: handle ?? undefined, size: size ?? undefined });
          if ('error' in built) throw new Error(built.error);
          return String((await client.createAgent(built.body)).id ?? '');
        },
        async startAgent(agentId) {
          await lifecycleBackend(client).start(agentId, new AbortController().signal);
        },
        async createRoom(title, agents) {
          return String((await client.createRoom({ title, agents })).id ?? '');
        },
      });
      setRoomId(finished.roomId);
    } catch (e) {
      setError(proposalFailure(e));
    } finally {
      setStep(null);
    }
  };
  if (roomId) {
    return (
      <CardFrame className="proposal" aria-label="Agent and room created" icon={<CircleCheck size={16} aria-hidden="true" />} title="Agent and room created"
        actions={<Button variant="solid" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_ROOM_EVENT, { detail: roomId }))}><DoorOpen size={15} aria-hidden="true" />Open room</Button>}>
        <ul><li>{name} created</li><li>Start requested for {name}</li><li>Room {proposal.room.title} with {proposer.name} and {name}</li></ul>
      </CardFrame>
    );
  }
  return (
    <CardFrame className="proposal" aria-label={`${proposer.name} suggests a new agent`} icon={<Sparkles size={16} aria-hidden="true" />}
      title={`${proposer.name} suggests a new agent`}
      actions={<Button variant="solid" disabled={Boolean(step)} onClick={() => void run()}>
        {step && <Spinner size="1" />}{error ? 'Try again' : 'Create agent, start it, and create room'}
      </Button>}>
      <Text as="p" size="2"><b>{name}</b>: {proposal.agent.goal}</Text>
      <Text as="p" size="2">One click creates and starts {name}, then creates Room {proposal.room.title} with {proposer.name} and {name}.</Text>
      <Text as="p" size="2" color="gray">You will own the agent and room. Nothing is created or started until you click.</Text>
      {step && <Text as="p" size="2" color="gray" role="status">{step}</Text>}
      {error && <ErrorText role="alert" text={error} />}
    </CardFrame>
  );
}

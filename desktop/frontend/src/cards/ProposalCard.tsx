// The agent-and-room proposal card: one click creates and starts the proposed agent, then a room
// with the proposer and the new agent, resuming from the progress stored on this device.
import { ErrorText } from '../ui/kit/ErrorText';
import { useState } from 'react';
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
      <article className="card proposal" aria-label="Agent and room created">
        <strong>Agent and room created</strong>
        <ul><li>{name} created</li><li>Start requested for {name}</li><li>Room {proposal.room.title} with {proposer.name} and {name}</li></ul>
        <button onClick={() => window.dispatchEvent(new CustomEvent(OPEN_ROOM_EVENT, { detail: roomId }))}>Open room</button>
      </article>
    );
  }
  return (
    <article className="card proposal" aria-label={`${proposer.name} suggests a new agent`}>
      <header><strong>{proposer.name} suggests a new agent</strong></header>
      <p><b>{name}</b>: {proposal.agent.goal}</p>
      <p>One click creates and starts {name}, then creates Room {proposal.room.title} with {proposer.name} and {name}.</p>
      <p className="hint">You will own the agent and room. Nothing is created or started until you click.</p>
      {step && <p className="hint">{step}</p>}
      {error && <ErrorText role="alert" text={error} />}
      <button disabled={Boolean(step)} onClick={() => void run()}>{error ? 'Try again' : 'Create agent, start it, and create room'}</button>
    </article>
  );
}

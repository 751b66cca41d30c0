// "Run now": a new conversation with the agent whose composer holds the job's prompt, unsent.
import { writeStorage } from '../api/credentials';

export const RUN_NOW_EVENT = 'desktop-ng-run-now';
const drafts = new Map<string, string>();

/** Forgets the agent's last session (so the conversation is new) and asks the workspace to open it. */
export function runNow(agentId: string, prompt: string): void {
  drafts.set(agentId, prompt);
  writeStorage(`acp-session:${agentId}`, null);
  window.dispatchEvent(new CustomEvent(RUN_NOW_EVENT, { detail: { agentId } }));
}

/** The composer's starting text for this agent, taken once. */
export function takeDraft(agentId: string): string {
  const text = drafts.get(agentId) ?? '';
  drafts.delete(agentId);
  return text;
}

// The first task of a newly created agent: stored for the agent until its conversation has sent
// it once (a reload in between sends it on the next open, never twice).
import type { ConversationController } from '../conversation/controller';

export const firstRunKey = (agentId: string) => `quellan-first-run:${agentId}`;
/** Tavrik's launch prompt: stored while the launch runs, never sent (Tavrik greets by itself). */
export const TAVRIK_LAUNCH_PROMPT = 'Help me get started with Quellan, then help me build my other agents. Start with safe, low-risk tools.';
const delivering = new Set<string>();

type Store = Pick<Storage, 'getItem' | 'removeItem'>;

export async function deliverFirstRun(controller: ConversationController, storage: Store = sessionStorage): Promise<boolean> {
  const key = firstRunKey(controller.agent.id);
  const prompt = storage.getItem(key);
  if (!prompt || prompt === TAVRIK_LAUNCH_PROMPT || delivering.has(key) || controller.phase !== 'ready') return false;
  delivering.add(key);
  try {
    await controller.send(prompt);
    if (controller.notice === 'not-sent') return false;
    storage.removeItem(key);
    return true;
  } finally {
    delivering.delete(key);
  }
}

// The first task of a newly created agent: stored for the agent until its conversation has sent
// it once (a reload in between sends it on the next open, never twice).
import type { ConversationController } from '../conversation/controller';

export const firstRunKey = (agentId: string) => `quellan-first-run:${agentId}`;
const delivering = new Set<string>();

type Store = Pick<Storage, 'getItem' | 'removeItem'>;

export async function deliverFirstRun(controller: ConversationController, storage: Store = sessionStorage): Promise<boolean> {
  const key = firstRunKey(controller.agent.id);
  const prompt = storage.getItem(key);
  if (!prompt || delivering.has(key) || controller.phase !== 'ready') return false;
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

// Whether the signed-in user manages an agent: the agent record's `user_id` against `/me`. An
// unknown side counts as managing (the backend still refuses what it must), so a failed `/me`
// never locks the owner out of their own settings.
import type { BackendClient } from '../api/client';

const asked = new WeakMap<BackendClient, Promise<string | null>>();

/** The signed-in user's id, asked once per client (a failure is asked again next time). */
export function currentUserId(client: BackendClient): Promise<string | null> {
  let answer = asked.get(client);
  if (!answer) {
    answer = client.agents.request<Record<string, unknown>>({ path: '/me', attempts: 1 }).then(
      (body) => (typeof body?.user_id === 'string' && body.user_id ? body.user_id : null),
      () => {
        asked.delete(client);
        return null;
      });
    asked.set(client, answer);
  }
  return answer;
}

export const managesAgent = (agentUserId: string | null | undefined, me: string | null | undefined): boolean =>
  !agentUserId || !me || agentUserId === me;

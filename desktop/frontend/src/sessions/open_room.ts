// Opening a room session opens its room: the backend names the session's room (and refuses one the
// user may not open); a failure becomes the workspace issue of the operation "Open room".
import type { BackendClient } from '../api/client';
import { classify, type Issue } from '../api/classify';
import { roomOfSession } from './api';

export const OPEN_ROOM = 'Open room';

export async function openRoomSession(client: BackendClient, sessionId: string, hooks: { show(roomId: string): void; raise(issue: Issue): void }): Promise<void> {
  let roomId: string;
  try {
    roomId = await roomOfSession(client, sessionId);
  } catch (error) {
    hooks.raise(classify(error, { operation: OPEN_ROOM }));
    return;
  }
  hooks.show(roomId);
}

// Answering a reply card: one request id per card, intent and option (reused for retries), the
// resolution posted once, and its receipt checked against the card.
import type { BackendClient } from '../api/client';
import { checkResolution, RequestIds, resolutionBody, RESOLUTION_TEXT, type Revision } from './artifact';
import { resolveArtifact } from './backend';

export const requestIds = new RequestIds();

/** The settled revision, or a failure whose message is the text the card shows. */
export async function answerCard(client: BackendClient, revision: Revision, optionId: string | null): Promise<Revision> {
  const requestId = requestIds.get(revision, optionId);
  if (!requestId) throw new Error(RESOLUTION_TEXT.noRequestId);
  let body: unknown;
  try {
    body = await resolveArtifact(client, revision.sessionId, revision.artifactId, resolutionBody(revision.rev, requestId, optionId));
  } catch {
    throw new Error(RESOLUTION_TEXT.unconfirmed);
  }
  const checked = checkResolution(revision, requestId, body);
  if ('error' in checked) throw new Error(checked.error);
  return checked.revision;
}

// What the rooms screens report to the workspace: direct messages and the issues they raise.
import { classify, type Issue } from '../api/classify';
import { APIError } from '../api/errors';

export interface RoomsHooks {
  /** Opens a one-agent conversation instead of a room. */
  onDirect?(agentId: string): void;
  /** Raises an issue in the workspace's banner list. */
  onIssue?(issue: Issue): void;
}

/** A failure without an HTTP status becomes the issue `id`; one with a status is shown where it happened. */
export function raise(hooks: RoomsHooks, id: string, operation: string, error: unknown) {
  if (error instanceof APIError) return;
  hooks.onIssue?.({ ...classify(error, { operation }), id });
}

// The calls of "New agent": the plan's free slots, the user's workspaces and a workspace grant.
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import { serviceBase } from '../api/endpoints';
import { HttpClient } from '../api/http';

export const entitlements = (client: BackendClient) => client.agents.request<unknown>({ path: '/entitlements', attempts: 1 });

const workspacesHttp = (client: BackendClient) => new HttpClient(serviceBase(client.credentials.api_base, 'workspaces'), client.credentials.token);

export async function listWorkspaces(client: BackendClient): Promise<Array<{ id: string; name?: string; slug?: string }>> {
  const body = await workspacesHttp(client).request<unknown>({ path: '' });
  return Array.isArray(body) ? body : readPage<{ id: string }>((body ?? {}) as Record<string, unknown>).items;
}

/** One attempt: a repeated grant would not change the outcome the user sees. */
export function grantWorkspace(client: BackendClient, workspaceId: string, agentId: string): Promise<unknown> {
  return workspacesHttp(client).request({ method: 'POST', path: `/${encodeURIComponent(workspaceId)}/grants`, json: { subject_type: 'agent', subject_id: agentId, role: 'contributor' }, attempts: 1 });
}

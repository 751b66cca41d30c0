// Shared workspaces on the workspaces base: the list, create (slug with a random suffix, retried
// once when taken), rename, delete, grants and e-mail invitations, and a file's document.
import type { BackendClient } from '../api/client';
import { serviceBase } from '../api/endpoints';
import { APIError } from '../api/errors';
import { HttpClient } from '../api/http';
import { SLUG_TAKEN, workspaceSlug } from '../rules/rooms';

export interface WorkspaceRecord {
  id: string;
  name?: string | null;
  display_name?: string | null;
  slug?: string | null;
  description?: string | null;
  [key: string]: unknown;
}

export interface Grant {
  id: string;
  subject_type: 'agent' | 'user' | string;
  subject_id: string;
  subject_email?: string | null;
  subject_name?: string | null;
  role: string;
}

export const workspacesHttp = (client: BackendClient) => new HttpClient(serviceBase(client.credentials.api_base, 'workspaces'), client.credentials.token);

function listOf<T>(body: unknown, key: string): T[] {
  if (Array.isArray(body)) return body as T[];
  const b = (body ?? {}) as Record<string, unknown>;
  if (Array.isArray(b[key])) return b[key] as T[];
  if (Array.isArray(b.items)) return b.items as T[];
  throw new Error(`Backend returned an invalid ${key} list`);
}

const hex32 = () => Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
const enc = encodeURIComponent;

export async function listWorkspaces(http: HttpClient, signal?: AbortSignal): Promise<WorkspaceRecord[]> {
  return listOf<WorkspaceRecord>(await http.request({ path: '', signal }), 'workspaces');
}

/** Creates a workspace; a taken slug is retried once with a new suffix. */
export async function createWorkspace(http: HttpClient, name: string, description: string, random = hex32): Promise<WorkspaceRecord> {
  for (let attempt = 0; ; attempt++) {
    const body: Record<string, unknown> = { name, slug: workspaceSlug(name, random()) };
    if (description.trim()) body.description = description.trim();
    try {
      return await http.request({ method: 'POST', path: '', json: body, attempts: 1 });
    } catch (error) {
      if (attempt === 0 && error instanceof APIError && error.statusCode === 409 && error.detail.includes(SLUG_TAKEN)) continue;
      throw error;
    }
  }
}

export const renameWorkspace = (http: HttpClient, id: string, name: string) =>
  http.request<WorkspaceRecord>({ method: 'PATCH', path: `/${enc(id)}`, json: { name }, attempts: 1 });
export const deleteWorkspace = (http: HttpClient, id: string) => http.request({ method: 'DELETE', path: `/${enc(id)}`, attempts: 1 });

export async function listGrants(http: HttpClient, id: string, signal?: AbortSignal): Promise<Grant[]> {
  return listOf<Record<string, unknown>>(await http.request({ path: `/${enc(id)}/grants`, signal }), 'grants').map((g) => ({
    ...(g as object),
    id: String(g.id),
    subject_type: String(g.subject_type ?? (g.agent_id ? 'agent' : 'user')),
    subject_id: String(g.subject_id ?? g.agent_id ?? g.user_id ?? ''),
    role: String(g.role ?? 'viewer'),
  }) as Grant);
}

export const grantAgent = (http: HttpClient, id: string, agentId: string) =>
  http.request<Grant>({ method: 'POST', path: `/${enc(id)}/grants`, json: { subject_type: 'agent', subject_id: agentId, role: 'contributor' }, attempts: 1 });
export const setGrantRole = (http: HttpClient, id: string, grantId: string, role: string) =>
  http.request<Grant>({ method: 'PATCH', path: `/${enc(id)}/grants/${enc(grantId)}`, json: { role }, attempts: 1 });
export const removeGrant = (http: HttpClient, id: string, grantId: string) =>
  http.request({ method: 'DELETE', path: `/${enc(id)}/grants/${enc(grantId)}`, attempts: 1 });

/** Invites a person; the answer says whether the e-mail went out. */
export const invite = (http: HttpClient, id: string, email: string, role = 'contributor') =>
  http.request<{ id: string; subject_id: string; email_sent?: boolean }>({
    method: 'POST', path: `/${enc(id)}/grants`, json: { subject_type: 'user', subject_email: email, role }, attempts: 1,
  });

/** A grant to a person who has not joined yet. */
export const isPending = (g: Grant) => g.subject_id.startsWith('email:');

/** The result line of an invitation. */
export function inviteResult(email: string, sent: boolean | undefined): string {
  return sent ? `Invitation sent to ${email}.` : `Invitation saved for ${email}. The email was not sent.`;
}

/** A workspace's shown name: display name, else name, else slug. */
export const workspaceName = (w: WorkspaceRecord) => w.display_name || w.name || w.slug || w.id;

export const flipRole = (role: string) => (role === 'viewer' ? 'contributor' : 'viewer');

export async function readDocument(http: HttpClient, id: string, path: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
  const response = await http.send({ path: `/${enc(id)}/files/${path.split('/').map(enc).join('/')}`, signal });
  const text = await response.text();
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed as Record<string, unknown>;
  } catch {
    // a plain Markdown answer
  }
  return { content: text };
}

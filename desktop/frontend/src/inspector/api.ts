// The inspector's backend calls: agent updates, env and secrets, the desktop token, agent files by
// path (through the file browser's adapter), and the account check before a soul draft is saved.
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import { lookupCredentials } from '../api/credentials';
import { serviceBase } from '../api/endpoints';
import { HttpClient } from '../api/http';
import { APIError } from '../api/errors';
import { agentFiles, type FileAdapter } from '../files/adapters';
import { parseFileToken, type FileAccess } from '../rules/files';

type Raw = Record<string, unknown>;
const at = (id: string) => `/deployments/${encodeURIComponent(id)}`;

export function patchAgent(client: BackendClient, id: string, body: Raw, signal?: AbortSignal): Promise<Raw> {
  return client.agents.request<Raw>({ method: 'PATCH', path: at(id), json: body, signal, attempts: 1 }).then((r) => r ?? {});
}

export function getAgentRaw(client: BackendClient, id: string, signal?: AbortSignal): Promise<Raw> {
  return client.agents.request<Raw>({ path: at(id), signal });
}

export function setEnv(client: BackendClient, id: string, key: string, value: string, signal?: AbortSignal): Promise<unknown> {
  return client.agents.request({ method: 'PATCH', path: `${at(id)}/env/${encodeURIComponent(key)}`, json: { value }, signal, attempts: 1 });
}

/** The names of the agent's secrets. */
export async function secretNames(client: BackendClient, id: string, signal?: AbortSignal): Promise<string[]> {
  const body = await client.agents.request<unknown>({ path: `${at(id)}/secrets`, signal });
  const list = Array.isArray(body) ? body : (body as Raw | null)?.names ?? (body as Raw | null)?.secrets ?? (body as Raw | null)?.items;
  if (!Array.isArray(list)) return [];
  return list.map((v) => (typeof v === 'string' ? v : typeof (v as Raw)?.key === 'string' ? (v as Raw).key as string : (v as Raw)?.name as string))
    .filter((v): v is string => typeof v === 'string' && v !== '');
}

export async function secretValue(client: BackendClient, id: string, key: string, signal?: AbortSignal): Promise<string | null> {
  const body = await client.agents.request<Raw>({ path: `${at(id)}/secrets/${encodeURIComponent(key)}`, signal });
  return typeof body?.value === 'string' ? body.value : null;
}

export function desktopToken(client: BackendClient, id: string, signal?: AbortSignal): Promise<Raw> {
  return client.agents.request<Raw>({ path: `${at(id)}/token`, signal, attempts: 1 });
}

export async function fileAccess(client: BackendClient, id: string, signal?: AbortSignal): Promise<FileAccess> {
  return parseFileToken(await client.agents.request({ method: 'POST', path: `${at(id)}/files/token`, signal, attempts: 1, redirect: 'error' }));
}

/** The agent's files through the file browser's adapter, so every agent-file call takes one transport. */
export const agentFileAdapter = (client: BackendClient, id: string): FileAdapter => agentFiles(client.agents, id);

/** Writes a text file by its path; throws the file failure text. */
export async function writeAgentFile(client: BackendClient, id: string, path: string, text: string, files = agentFileAdapter(client, id)): Promise<void> {
  try {
    await files.write!(path, new Blob([text], { type: 'text/plain' }));
  } catch (error) {
    throw new Error(files.failureText(error, true));
  }
}

/** Deletes a file, or a folder with what it holds; a path already gone counts as deleted. */
export async function deleteAgentFile(client: BackendClient, id: string, path: string, recursive: boolean, files = agentFileAdapter(client, id)): Promise<void> {
  try {
    await files.remove!(path, recursive);
  } catch (error) {
    if (error instanceof APIError && error.statusCode === 404) return;
    throw new Error(files.failureText(error, true));
  }
}

export interface Entry { name: string; dir: boolean }

/** The entries of a folder of the agent's files; a folder that does not exist yet is empty. */
export async function listAgentFolder(client: BackendClient, id: string, path: string, files = agentFileAdapter(client, id)): Promise<Entry[]> {
  try {
    return (await files.list(path)).map((e) => ({ name: e.name, dir: e.type === 'directory' }));
  } catch (error) {
    if (error instanceof APIError && error.statusCode === 404 && !/agent not found/i.test(error.detail)) return [];
    throw new Error(files.failureText(error, false));
  }
}

// ---- Soul editing ----

export const ACCOUNT_CHANGED = 'Account or backend changed. Reopen this editor before saving.';

/** True when the signed-in account or backend is still the one the client was built for. */
export async function sameAccount(client: BackendClient): Promise<boolean> {
  try {
    const now = await lookupCredentials();
    return now.token === client.credentials.token && now.api_base === client.credentials.api_base;
  } catch {
    return false;
  }
}

// ---- Shared workspaces ----

const workspacesHttp = (client: BackendClient) => new HttpClient(serviceBase(client.credentials.api_base, 'workspaces'), client.credentials.token);
const listOf = (body: unknown): Raw[] => (Array.isArray(body) ? body : readPage<Raw>((body ?? {}) as Raw).items) as Raw[];

export interface SharedWorkspace { id: string; title: string; subtitle: string; files: string[] }

/** The workspaces whose agent grants include the agent, each with its files (empty when they fail to load). */
export async function agentWorkspaces(client: BackendClient, agentId: string, signal?: AbortSignal): Promise<SharedWorkspace[]> {
  const http = workspacesHttp(client);
  const all = listOf(await http.request({ path: '', signal }));
  const granted = await Promise.all(all.map(async (w) => {
    const grants = listOf(await http.request({ path: `/${encodeURIComponent(String(w.id))}/grants`, signal }).catch(() => []));
    return grants.some((g) => g.agent_id === agentId || (g.subject_type === 'agent' && g.subject_id === agentId));
  }));
  const mine = all.filter((_, i) => granted[i]);
  return Promise.all(mine.map(async (w) => {
    const files = listOf(await http.request({ path: `/${encodeURIComponent(String(w.id))}/files`, signal }).catch(() => []))
      .map((f) => String(f.path ?? f.name ?? '')).filter(Boolean);
    const slug = typeof w.slug === 'string' ? w.slug : '';
    const pick = (...v: unknown[]) => (v.find((x) => typeof x === 'string' && x.trim()) as string | undefined) ?? '';
    return { id: String(w.id), title: pick(w.display_name, w.name, slug), subtitle: pick(w.description, slug), files };
  }));
}

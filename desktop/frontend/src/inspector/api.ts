// The inspector's backend calls: agent updates, env and secrets, sessions, the desktop token,
// agent files by path (both transports), and the soul draft through the inference call.
import type { BackendClient } from '../api/client';
import { readPage } from '../api/client';
import { lookupCredentials } from '../api/credentials';
import { serviceBase } from '../api/endpoints';
import { HttpClient } from '../api/http';
import { fileFailureText, parseFileToken, type FileAccess } from '../rules/files';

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

export async function agentSessions(client: BackendClient, id: string, signal?: AbortSignal): Promise<Raw[]> {
  const body = await client.agents.request<Raw>({ path: '/sessions', query: { agent_id: id, limit: 50 }, signal });
  return readPage<Raw>(body ?? {}).items;
}

export function desktopToken(client: BackendClient, id: string, signal?: AbortSignal): Promise<Raw> {
  return client.agents.request<Raw>({ path: `${at(id)}/token`, signal, attempts: 1 });
}

export async function fileAccess(client: BackendClient, id: string, signal?: AbortSignal): Promise<FileAccess> {
  return parseFileToken(await client.agents.request({ method: 'POST', path: `${at(id)}/files/token`, signal, attempts: 1, redirect: 'error' }));
}

const encodePath = (path: string) => path.split('/').map(encodeURIComponent).join('/');
const utf8 = new TextEncoder();

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

/** Writes a text file by its path; throws the file failure text. */
export async function writeAgentFile(client: BackendClient, id: string, path: string, text: string): Promise<void> {
  const access = await fileAccess(client, id);
  const bytes = utf8.encode(text);
  try {
    if (access.transport === 'runner') {
      for (let offset = 0; offset < bytes.length || offset === 0; offset += access.chunkBytes) {
        const chunk = bytes.subarray(offset, offset + access.chunkBytes);
        await client.agents.request({
          method: 'POST', path: `${at(id)}/files/transfer`, attempts: 1,
          json: { op: 'write', path, offset, total: bytes.length, data: base64(chunk), final: offset + chunk.length >= bytes.length },
        });
        if (bytes.length === 0) break;
      }
    } else {
      const response = await fetch(`${access.url}/files/${encodePath(path)}`, {
        method: 'PUT', headers: { Authorization: `Bearer ${access.token}`, 'Content-Type': 'text/plain' }, body: bytes,
      });
      if (!response.ok) throw new Error(`File write failed (${response.status})`);
    }
  } catch (error) {
    throw new Error(fileFailureText(error, true));
  }
}

/** Deletes a file or folder by its path. */
export async function deleteAgentFile(client: BackendClient, id: string, path: string, access?: FileAccess): Promise<void> {
  const a = access ?? await fileAccess(client, id);
  if (a.transport === 'runner') {
    await client.agents.request({ method: 'POST', path: `${at(id)}/files/delete`, json: { path }, attempts: 1, redirect: 'error' });
    return;
  }
  const response = await fetch(`${a.url}/files/${encodePath(path)}`, { method: 'DELETE', headers: { Authorization: `Bearer ${a.token}` }, redirect: 'error' });
  if (!response.ok && response.status !== 404) throw new Error(`File delete failed (${response.status})`);
}

export interface Entry { name: string; dir: boolean }

function entriesOf(body: unknown): Entry[] {
  const b = body as Raw | null;
  const list = Array.isArray(body) ? body : b?.entries ?? b?.items ?? b?.files;
  if (!Array.isArray(list)) return [];
  return list.flatMap((e) => {
    const r = e as Raw;
    const name = typeof r?.name === 'string' ? r.name : typeof r?.path === 'string' ? (r.path as string).split('/').filter(Boolean).pop() : null;
    if (!name) return [];
    const dir = r.type === 'dir' || r.type === 'directory' || r.is_dir === true || r.kind === 'dir';
    return [{ name, dir }];
  });
}

/** The entries of a folder of the agent's files. */
export async function listAgentFolder(client: BackendClient, id: string, path: string): Promise<Entry[]> {
  const access = await fileAccess(client, id);
  if (access.transport === 'runner') {
    return entriesOf(await client.agents.request({ method: 'POST', path: `${at(id)}/files/list`, json: { path }, attempts: 1 }));
  }
  const response = await fetch(`${access.url}/files/${encodePath(path)}/`, { headers: { Authorization: `Bearer ${access.token}` } });
  if (response.status === 404) return [];
  if (!response.ok) throw new Error(`Folder listing failed (${response.status})`);
  return entriesOf(await response.json());
}

// ---- Soul drafting ----

export const DRAFT_FAILED = 'Could not generate a draft. Try again, or edit manually.';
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

export async function draftSoul(client: BackendClient, facts: Raw, signal?: AbortSignal): Promise<string> {
  const user = `Draft the agent's soul and standing instructions from these facts:\n${JSON.stringify(facts)}`;
  if (user.length > 20_000) throw new Error('The facts are too long to draft from.');
  const body = await client.root.request<Raw>({
    method: 'POST', path: '/v1/chat/completions', attempts: 1, timeoutMs: 120_000, signal,
    json: {
      model: 'default-anthropic', temperature: 1, thinking: { type: 'disabled' }, stream: false,
      messages: [
        { role: 'system', content: 'You write the standing instructions (soul) of an AI agent, in Markdown. Answer with JSON.' },
        { role: 'user', content: user },
      ],
      response_format: {
        type: 'json_schema',
        json_schema: {
          name: 'soul_draft', strict: true,
          schema: { type: 'object', properties: { soul: { type: 'string', maxLength: 32768 } }, required: ['soul'], additionalProperties: false },
        },
      },
    },
  });
  const message = ((body?.choices as Raw[] | undefined)?.[0]?.message ?? null) as Raw | null;
  if (message?.refusal) throw new Error(String(message.refusal));
  let content = typeof message?.content === 'string' ? message.content.trim() : '';
  const fenced = /^```(?:json)?\s*([\s\S]*?)\s*```$/.exec(content);
  if (fenced) content = fenced[1];
  const draft = (JSON.parse(content) as Raw)?.soul;
  if (typeof draft !== 'string' || !draft.trim()) throw new Error(DRAFT_FAILED);
  return draft.trim();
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

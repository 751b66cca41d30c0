// The file browser's two data sources: an agent's files (the https file API or the runner
// transport, chosen by the file-token answer) and a shared workspace's indexed files.
import { APIError } from '../api/errors';
import type { HttpClient } from '../api/http';
import { checkAttachmentSize, decodeText, fileFailureText, parseFileToken, type FileAccess } from '../rules/files';
import { KEEP, joinPath, lastComponent, workspaceFolder, type FileEntry, type WorkspaceFile } from './rules';

export interface FileCaps {
  edit: boolean;
  upload: boolean;
  download: boolean;
  delete: boolean;
  newFolder: boolean;
  recursiveDelete: boolean;
  /** Reads and writes by a typed path still work when folders cannot be listed. */
  knownPath: boolean;
}

export interface FileAdapter {
  caps: FileCaps;
  list(folder: string, signal?: AbortSignal): Promise<FileEntry[]>;
  readText?(path: string, signal?: AbortSignal): Promise<string>;
  readBytes?(path: string, signal?: AbortSignal): Promise<Uint8Array>;
  write?(path: string, data: Blob, signal?: AbortSignal): Promise<void>;
  remove?(path: string, recursive: boolean): Promise<void>;
  mkdir?(folder: string): Promise<void>;
  /** The text a failure of this adapter shows; `write` for writes. */
  failureText(error: unknown, write: boolean): string;
}

const encodePath = (path: string) => path.split('/').map(encodeURIComponent).join('/');

async function apiError(response: Response, method: string, url: string): Promise<APIError> {
  const text = await response.text().catch(() => '');
  let detail = text || response.statusText || 'Request failed';
  try {
    const parsed = JSON.parse(text) as { detail?: unknown };
    if (parsed?.detail !== undefined && parsed.detail !== null) detail = typeof parsed.detail === 'string' ? parsed.detail : JSON.stringify(parsed.detail);
  } catch {
    // not JSON
  }
  return new APIError({ statusCode: response.status, detail, method, url, responseText: text });
}

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function entriesOf(body: unknown, folder: string): FileEntry[] {
  const list = Array.isArray(body) ? body : Array.isArray((body as { entries?: unknown })?.entries) ? (body as { entries: unknown[] }).entries : null;
  if (!list) throw new Error('Backend returned an invalid folder listing');
  return list.flatMap((raw) => {
    const e = raw as Record<string, unknown>;
    if (typeof e?.name !== 'string' || !e.name) return [];
    const type = e.type === 'directory' || e.type === 'dir' ? 'directory' : 'file';
    return [{
      name: e.name, path: typeof e.path === 'string' && e.path ? e.path.replace(/^\/+/, '') : joinPath(folder, e.name), type,
      size: typeof e.size === 'number' || typeof e.size === 'string' ? e.size : null,
      summary: typeof e.summary === 'string' ? e.summary : null,
    } satisfies FileEntry];
  });
}

/** An agent's files over the access POST /deployments/{id}/files/token grants; the grant is kept until shortly before it expires. */
export function agentFiles(http: HttpClient, agentId: string, fetchImpl: typeof fetch = (i, o) => fetch(i, o)): FileAdapter {
  const id = encodeURIComponent(agentId);
  let access: { value: FileAccess; until: number } | null = null;
  const grant = async (signal?: AbortSignal): Promise<FileAccess> => {
    if (access && Date.now() < access.until) return access.value;
    const value = parseFileToken(await http.request({ method: 'POST', path: `/deployments/${id}/files/token`, attempts: 1, signal }));
    const expires = value.transport === 'url' ? Date.parse(value.expiresAt) : NaN;
    access = { value, until: Number.isFinite(expires) ? expires - 30_000 : Date.now() + 60_000 };
    return value;
  };
  const reef = async (a: Extract<FileAccess, { transport: 'url' }>, method: string, route: string, init: RequestInit = {}) => {
    const url = `${a.url}${route}`;
    const response = await fetchImpl(url, { ...init, method, headers: { Authorization: `Bearer ${a.token}`, ...(init.headers ?? {}) }, referrerPolicy: 'no-referrer' });
    if (!response.ok) throw await apiError(response, method, url);
    return response;
  };
  const readBytes = async (path: string, signal?: AbortSignal): Promise<Uint8Array> => {
    const a = await grant(signal);
    if (a.transport === 'url') return new Uint8Array(await (await reef(a, 'GET', `/files/${encodePath(path)}`, { signal })).arrayBuffer());
    const response = await http.send({ path: `/deployments/${id}/files/stream`, query: { path }, signal });
    return new Uint8Array(await response.arrayBuffer());
  };
  const write = async (path: string, data: Blob, signal?: AbortSignal): Promise<void> => {
    const a = await grant(signal);
    const bytes = new Uint8Array(await data.arrayBuffer());
    if (a.transport === 'url') {
      await reef(a, 'PUT', `/files/${encodePath(path)}`, { body: bytes, headers: { 'Content-Type': data.type || 'application/octet-stream' }, signal });
      return;
    }
    const refused = checkAttachmentSize(lastComponent(path), bytes.length, a.maxBytes);
    if (refused) throw new Error(refused);
    for (let offset = 0; ; offset += a.chunkBytes) {
      const chunk = bytes.subarray(offset, offset + a.chunkBytes);
      const final = offset + chunk.length >= bytes.length;
      await http.request({
        method: 'POST', path: `/deployments/${id}/files/transfer`, attempts: 1, signal,
        json: { op: 'write', path, offset, total: bytes.length, data: base64(chunk), final },
      });
      if (final) return;
    }
  };
  return {
    caps: { edit: true, upload: true, download: true, delete: true, newFolder: true, recursiveDelete: true, knownPath: true },
    async list(folder, signal) {
      const a = await grant(signal);
      if (a.transport === 'url') return entriesOf(await (await reef(a, 'GET', `/list/${encodePath(folder)}`, { signal })).json(), folder);
      return entriesOf(await http.request({ method: 'POST', path: `/deployments/${id}/files/list`, json: { path: folder }, signal }), folder);
    },
    readBytes,
    async readText(path, signal) {
      return decodeText(await readBytes(path, signal));
    },
    write,
    async remove(path, recursive) {
      const a = await grant();
      if (a.transport === 'url') {
        await reef(a, 'DELETE', `/files/${encodePath(path)}${recursive ? '?recursive=true' : ''}`);
        return;
      }
      await http.request({ method: 'POST', path: `/deployments/${id}/files/delete`, json: { path, recursive }, attempts: 1 });
    },
    mkdir: (folder) => write(joinPath(folder, KEEP), new Blob([])),
    failureText: fileFailureText,
  };
}

function workspaceFiles(body: unknown): WorkspaceFile[] {
  const b = body as { files?: unknown; items?: unknown };
  const list = Array.isArray(body) ? body : Array.isArray(b?.files) ? b.files : Array.isArray(b?.items) ? b.items : null;
  if (!list) throw new Error('Backend returned an invalid workspace file list');
  return (list as WorkspaceFile[]).filter((f) => f && typeof f.path === 'string');
}

/** A shared workspace's files: all of them once per folder change, uploads with their path, no downloads. */
export function workspaceAdapter(http: HttpClient, workspaceId: string): FileAdapter & { all(signal?: AbortSignal): Promise<WorkspaceFile[]> } {
  const id = encodeURIComponent(workspaceId);
  const upload = async (path: string, data: Blob) => {
    const form = new FormData();
    const folder = path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '';
    form.append('file', data, lastComponent(path));
    if (folder) form.append('path', path);
    await http.request({ method: 'POST', path: `/${id}/files`, body: form, attempts: 1 });
  };
  const all = async (signal?: AbortSignal) => workspaceFiles(await http.request({ path: `/${id}/files`, signal }));
  return {
    caps: { edit: false, upload: true, download: false, delete: true, newFolder: true, recursiveDelete: false, knownPath: false },
    all,
    async list(folder, signal) {
      return workspaceFolder(await all(signal), folder);
    },
    write: upload,
    async remove(path) {
      await http.request({ method: 'DELETE', path: `/${id}/files/${encodePath(path)}`, attempts: 1 });
    },
    mkdir: (folder) => upload(joinPath(folder, KEEP), new Blob([''], { type: 'text/markdown' })),
    failureText: (error) => (error instanceof Error ? error.message : String(error)),
  };
}

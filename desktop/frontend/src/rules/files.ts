// How files reach an agent: the file-token answer, text reads, write-failure texts, attachment
// names and prompt blocks, and which image references the conversation may read.
import { APIError, TimeoutError, messageOf } from '../api/errors';

export const MIB = 1024 * 1024;
export const RUNNER_FILE_LIMIT = 50 * MIB;
export const HOSTED_ATTACHMENT_LIMIT = 100 * MIB;
export const TEXT_READ_LIMIT = 500_000;
export const IMAGE_READ_LIMIT = 25_000_000;
export const INLINE_IMAGE_LIMIT = 4 * MIB;
export const DEFAULT_CWD = '/home/node';

export type FileAccess =
  | { transport: 'url'; url: string; token: string; expiresAt: string }
  | { transport: 'runner'; executor: 'process' | 'docker' | null; maxBytes: number; chunkBytes: number };

const INVALID_TOKEN = 'Backend returned an invalid agent file token response';
const INVALID_TRANSPORT = 'Backend returned an invalid runner file transport';
const INVALID_CHUNK = 'Backend returned an invalid runner chunk size';

const positive = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v > 0;

/** The answer of POST /deployments/{id}/files/token; `desktopFile` allows any scheme on loopback. */
export function parseFileToken(body: unknown, desktopFile = false): FileAccess {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error(INVALID_TOKEN);
  const b = body as Record<string, unknown>;
  if ('transport' in b) {
    if (b.transport !== 'runner') throw new Error(INVALID_TRANSPORT);
    const executor = b.executor ?? null;
    if (executor !== null && executor !== 'process' && executor !== 'docker') throw new Error(INVALID_TRANSPORT);
    if (!positive(b.max_bytes)) throw new Error(INVALID_TRANSPORT);
    if (!positive(b.chunk_bytes) || b.chunk_bytes > b.max_bytes) throw new Error(INVALID_CHUNK);
    return { transport: 'runner', executor, maxBytes: Math.min(b.max_bytes, RUNNER_FILE_LIMIT), chunkBytes: b.chunk_bytes };
  }
  const keys = Object.keys(b).sort();
  if (keys.join() !== 'expires_at,token,url') throw new Error(INVALID_TOKEN);
  const { url, token, expires_at: expiresAt } = b;
  if (typeof url !== 'string' || typeof token !== 'string' || !token || typeof expiresAt !== 'string' || !expiresAt) {
    throw new Error(INVALID_TOKEN);
  }
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    throw new Error(INVALID_TOKEN);
  }
  const loopback = parsed.hostname === 'localhost' || parsed.hostname === '127.0.0.1';
  if (parsed.protocol !== 'https:' && !(desktopFile && loopback)) throw new Error(INVALID_TOKEN);
  if (parsed.username || parsed.password || parsed.search || parsed.hash || url.includes('?') || url.includes('#')) {
    throw new Error(INVALID_TOKEN);
  }
  const path = parsed.pathname.replace(/\/$/, '');
  if (path !== '/_reef') throw new Error(INVALID_TOKEN);
  return { transport: 'url', url: `${parsed.origin}${path}`, token, expiresAt };
}

/** The largest file this access moves in one write. */
export function attachmentLimit(access: FileAccess | null): number {
  return access?.transport === 'runner' ? access.maxBytes : HOSTED_ATTACHMENT_LIMIT;
}

/** Refuses a file over `limit` before any request. */
export function checkAttachmentSize(name: string, size: number, limit: number): string | null {
  return size > limit ? `${name} is over ${Math.floor(limit / MIB)} MiB — too large to attach.` : null;
}

export const NOT_TEXT = 'This file is not UTF-8 text. Download it to preserve its original bytes.';

/** A text read: UTF-8 without NUL; anything else must be downloaded instead. */
export function decodeText(bytes: Uint8Array): string {
  if (bytes.length > TEXT_READ_LIMIT) throw new Error(`This file is larger than ${TEXT_READ_LIMIT} bytes. Download it instead.`);
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(NOT_TEXT);
  }
  if (text.includes('\0')) throw new Error(NOT_TEXT);
  return text;
}

export const WRITE_UNKNOWN = 'Write outcome may be unknown; read the file before saving again. No automatic retry was requested by the app.';
export const AGENT_NOT_FOUND_HINT =
  'Agent not found or file access denied. Check the selected agent and account; for an older desktop key, sign in again to mint a file-enabled key.';
export const LISTING_UNSUPPORTED_HINT =
  'Known-path reads and writes remain supported up to 100 MiB. Folder browsing requires directory listing support from the runner/backend; deletion also needs backend support.';
export const RUNNER_OFFLINE = "This agent's runner is offline. Files load again when it reconnects.";

/** The text a failed file operation shows; `write` adds the unknown-outcome sentence where it applies. */
export function fileFailureText(error: unknown, write: boolean): string {
  const message = messageOf(error);
  if (error instanceof APIError) {
    const detail = error.detail.toLowerCase();
    if (error.statusCode === 409 || (error.statusCode === 503 && /runner.*offline|offline.*runner/.test(detail))) {
      return RUNNER_OFFLINE;
    }
    if (error.statusCode === 404 && detail.includes('agent not found')) return `${message} ${AGENT_NOT_FOUND_HINT}`;
    if (error.statusCode === 501 && detail.includes('runner file listing and deletion are not supported')) {
      return `${message} ${LISTING_UNSUPPORTED_HINT}`;
    }
    if (write && error.statusCode >= 500 && error.statusCode !== 501) return `${message} ${WRITE_UNKNOWN}`;
    return message;
  }
  // No answer at all (a network error or a timeout): the write may have landed.
  if (write && (error instanceof TimeoutError || error instanceof TypeError)) return `${message} ${WRITE_UNKNOWN}`;
  return message;
}

/** The file name an attachment gets in the inbox, from the path it was given under. */
export function attachmentName(path: string): string {
  const parts = path.split('/').filter((p) => p !== '' && p !== '.' && p !== '..');
  let name = parts.join('-').replace(/[\\:\0]/g, '-').replace(/[ .]+$/, '');
  name = Array.from(name).slice(0, 200).join('').replace(/[ .]+$/, '');
  return name || 'attachment';
}

/** `.inbox/` plus 8 random hex digits, `-` and the name. */
export function inboxPath(path: string, random: (bytes: number) => Uint8Array = randomBytes): string {
  const hex = Array.from(random(4), (b) => b.toString(16).padStart(2, '0')).join('');
  return `.inbox/${hex}-${attachmentName(path)}`;
}

export function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** The agent's working directory: the runner's cwd, else the launch sync root, else the home. */
export function workingDirectory(runnerCwd: string | null | undefined, syncRoot: string | null | undefined): string {
  if (runnerCwd) return runnerCwd;
  const root = (syncRoot ?? '').replace(/\/+$/, '');
  return root || DEFAULT_CWD;
}

export function fileUri(absolute: string): string {
  return `file://${absolute.split('/').map(encodeURIComponent).join('/')}`;
}

export interface WrittenAttachment {
  name: string;
  relativePath: string;
  mimeType: string;
  size: number;
  dataBase64?: string;
}

export type PromptBlock =
  | { type: 'text'; text: string }
  | { type: 'image'; mimeType: string; data: string }
  | { type: 'resource_link'; uri: string; name: string; mimeType: string; size: number };

const TEXT_TYPES = /^(text\/|application\/(json|xml|javascript|x-yaml|yaml|toml|x-sh))/;
export const isTextType = (mime: string) => TEXT_TYPES.test(mime);

/** The prompt blocks of written attachments, then the note. */
export function attachmentBlocks(files: WrittenAttachment[], cwd: string, acceptsImages: boolean, note?: string): PromptBlock[] {
  const blocks: PromptBlock[] = [];
  for (const f of files) {
    const absolute = `${cwd.replace(/\/+$/, '')}/${f.relativePath}`;
    blocks.push({ type: 'text', text: `Attached ${f.name}: ${absolute}` });
    if (f.mimeType.startsWith('image/') && acceptsImages && f.size <= INLINE_IMAGE_LIMIT && f.dataBase64) {
      blocks.push({ type: 'image', mimeType: f.mimeType, data: f.dataBase64 });
    }
    if (isTextType(f.mimeType)) {
      blocks.push({ type: 'resource_link', uri: fileUri(absolute), name: f.name, mimeType: 'text/plain', size: f.size });
    }
  }
  if (note) blocks.push({ type: 'text', text: note });
  return blocks;
}

/** An image reference the agent made: the relative path under the file API, or null when refused. */
export function imageReference(ref: string, fileApiUrl: string | null, cwd: string): string | null {
  if (/[\\\0]/.test(ref)) return null;
  if (/^https:/i.test(ref)) {
    if (!fileApiUrl) return null;
    const prefix = `${fileApiUrl.replace(/\/+$/, '')}/files/`;
    if (!ref.startsWith(prefix)) return null;
    let rest: string;
    try {
      rest = decodeURIComponent(ref.slice(prefix.length).split(/[?#]/)[0]);
    } catch {
      return null;
    }
    if (!rest || rest.startsWith('/') || /[\\\0]/.test(rest) || rest.split('/').includes('..')) return null;
    return rest;
  }
  if (/^[a-z][a-z0-9+.-]*:/i.test(ref)) return null;
  if (ref.split('/').includes('..')) return null;
  if (ref.startsWith('/')) return ref;
  return `${cwd.replace(/\/+$/, '')}/${ref.replace(/^\.\//, '')}`;
}

const IMAGE_EXTENSIONS: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml',
  avif: 'image/avif',
};

/** The declared type, else the file metadata's, else the extension's. */
export function imageMimeType(name: string, declared?: string | null, metadata?: string | null): string | null {
  if (declared) return declared;
  if (metadata) return metadata;
  const ext = /\.([a-z0-9]+)$/i.exec(name)?.[1]?.toLowerCase();
  return (ext && IMAGE_EXTENSIONS[ext]) || null;
}

// The file browser's rules: entries and the `.keep` marker, ordering, folder names, preview kinds
// and content types, the size column, workspace folder views, and the pages previews are shown in.
import { hasBidiControls, plainName } from '../ui/kit/bidi';

export interface FileEntry {
  name: string;
  /** Relative, `/`-separated. */
  path: string;
  type: 'file' | 'directory';
  size?: number | string | null;
  display_name?: string | null;
  summary?: string | null;
}

export const KEEP = '.keep';

/** The `.keep` marker (alone or as the last component) is never shown. */
export function isKeep(pathOrName: string): boolean {
  return pathOrName === KEEP || pathOrName.endsWith(`/${KEEP}`);
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** Agent files: directories first, then files, each by name ignoring case and accents. */
export function sortEntries(entries: FileEntry[]): FileEntry[] {
  return [...entries].sort((a, b) => (a.type === b.type ? collator.compare(a.name, b.name) : a.type === 'directory' ? -1 : 1));
}

/** What a listing shows: no `.keep`, and dot-names only when hidden entries are on. */
export function visibleEntries(entries: FileEntry[], showHidden = true): FileEntry[] {
  return entries.filter((e) => !isKeep(e.name) && !isKeep(e.path) && (showHidden || !e.name.startsWith('.')))
    .map((e) => (hasBidiControls(e.name) ? { ...e, name: plainName(e.name) } : e));
}

export function joinPath(folder: string, name: string): string {
  return folder ? `${folder.replace(/\/+$/, '')}/${name}` : name;
}

export function parentPath(folder: string): string {
  const i = folder.replace(/\/+$/, '').lastIndexOf('/');
  return i < 0 ? '' : folder.slice(0, i);
}

export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

export const FOLDER_NAME_ERROR = 'Folder name must be a single plain name — no slashes, dots, or leading dot.';

/** A new folder's name, or the refusal. */
export function checkFolderName(name: string): string | null {
  if (!name || name.includes('/') || name.includes('..') || name.startsWith('.')) return FOLDER_NAME_ERROR;
  return null;
}

export type PreviewKind = 'html' | 'image' | 'pdf' | 'text' | null;

const TEXT = ['txt', 'md', 'markdown', 'json', 'js', 'jsx', 'ts', 'tsx', 'css', 'csv', 'log', 'xml', 'yaml', 'yml', 'py', 'rs', 'go', 'sh'];
const IMAGE = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'];

/** The lower-cased text after the last dot of the name, else of the path. */
export function extension(name: string, path = ''): string {
  for (const text of [name, lastComponent(path)]) {
    const i = text.lastIndexOf('.');
    if (i >= 0 && i < text.length - 1) return text.slice(i + 1).toLowerCase();
  }
  return '';
}

export function previewKind(name: string, path = ''): PreviewKind {
  const ext = extension(name, path);
  if (ext === 'html' || ext === 'htm') return 'html';
  if (IMAGE.includes(ext)) return 'image';
  if (ext === 'pdf') return 'pdf';
  if (TEXT.includes(ext)) return 'text';
  return null;
}

/** What a file is shown as, decided once from its extension: the preview kind, the content type,
 * and whether the document may carry script (SVG, HTML), which is never opened as a page of the
 * app's origin. */
export interface FileKind {
  kind: PreviewKind;
  type: string;
  active: boolean;
}

export function fileKind(name: string, path = ''): FileKind {
  const ext = extension(name, path);
  return { kind: previewKind(name, path), type: contentType(name, path), active: ['svg', 'html', 'htm'].includes(ext) };
}

const TYPES: Record<string, string> = {
  html: 'text/html;charset=utf-8', htm: 'text/html;charset=utf-8', svg: 'image/svg+xml', jpg: 'image/jpeg',
  jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', pdf: 'application/pdf',
  json: 'application/json;charset=utf-8', md: 'text/markdown;charset=utf-8', markdown: 'text/markdown;charset=utf-8',
};

export function contentType(name: string, path = ''): string {
  const ext = extension(name, path);
  return TYPES[ext] ?? (TEXT.includes(ext) ? 'text/plain;charset=utf-8' : 'application/octet-stream');
}

/** The size column: a service's own text unchanged; bytes as B, KB (whole) or MB (one decimal). */
export function sizeText(size: number | string | null | undefined): string {
  if (typeof size === 'string') return size;
  if (typeof size !== 'number' || !Number.isFinite(size) || size < 0) return '';
  if (size < 1024) return `${size} B`;
  if (size < 1048576) return `${Math.round(size / 1024)} KB`;
  return `${(size / 1048576).toFixed(1)} MB`;
}

export interface WorkspaceFile {
  path: string;
  display_name?: string | null;
  summary?: string | null;
  size?: number | string | null;
  [key: string]: unknown;
}

/** A workspace file's shown name: its display name, else the last component of its path. */
export function workspaceFileName(file: WorkspaceFile): string {
  return plainName(file.display_name || lastComponent(file.path));
}

/** A folder of a workspace: the distinct first components below it as folders (by name), then its direct files as returned. */
export function workspaceFolder(files: WorkspaceFile[], folder: string): FileEntry[] {
  const prefix = folder ? `${folder.replace(/\/+$/, '')}/` : '';
  const dirs = new Set<string>();
  const direct: FileEntry[] = [];
  for (const file of files) {
    const path = file.path.replace(/^\/+/, '');
    if (!path.startsWith(prefix)) continue;
    const rest = path.slice(prefix.length);
    const slash = rest.indexOf('/');
    if (slash > 0) dirs.add(rest.slice(0, slash));
    else if (rest && !isKeep(rest)) {
      direct.push({ name: workspaceFileName({ ...file, path }), path, type: 'file', size: file.size ?? null, display_name: file.display_name ?? null, summary: file.summary ?? null });
    }
  }
  const folders = [...dirs].sort(collator.compare).map((name): FileEntry => ({ name, path: prefix + name, type: 'directory' }));
  return [...folders, ...direct];
}

export const HTML_POLICY = "default-src 'none'; base-uri 'none'; connect-src 'none'; form-action 'none'; frame-src 'none'; "
  + "img-src data: blob:; media-src data: blob:; object-src 'none'; script-src 'none'; style-src 'unsafe-inline'";

const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

/** The head of the document an HTML file is shown as: its own policy first, no scroll bars. */
export function htmlPreamble(): string {
  const policy = HTML_POLICY.replace(/"/g, '&quot;');
  return '<!doctype html><meta charset="utf-8"><meta name="referrer" content="no-referrer">'
    + `<meta http-equiv="Content-Security-Policy" content="${policy}">`
    + '<style>html,body{scrollbar-width:none}::-webkit-scrollbar{display:none}</style>';
}

export const ISOLATED_POLICY = "default-src 'none'; base-uri 'none'; form-action 'none'; frame-src blob:; script-src 'none'; style-src 'unsafe-inline'";

/** A window's page for a document that may carry script: the document only in a sandboxed frame of
 * an opaque origin, which may not navigate anywhere but to object URLs. */
export function isolatedPage(url: string, title: string): string {
  return '<!doctype html><meta charset="utf-8"><meta name="referrer" content="no-referrer">'
    + `<meta http-equiv="Content-Security-Policy" content="${ISOLATED_POLICY}">`
    + `<title>${escapeHtml(title)}</title>`
    + '<style>html,body{margin:0;height:100%}iframe{display:block;border:0;width:100%;height:100%}</style>'
    + `<iframe sandbox="" referrerpolicy="no-referrer" src="${escapeHtml(url)}" title="${escapeHtml(title)}"></iframe>`;
}

/** The name a download is saved under. */
export function downloadName(name: string): string {
  return name || 'download';
}

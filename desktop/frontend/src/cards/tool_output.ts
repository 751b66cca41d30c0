// The tool-call trace: a call's header, command, output sections, empty text, raw details and
// diffs (unified text parsed, or old and new text compared), thinking text and plan entries.
import { diffLines, type DiffLine } from '../rules/diff';

export interface ToolCall {
  id: string;
  title?: string | null;
  status?: string;
  seen?: boolean;
  kind?: string;
  content?: unknown[];
  rawInput?: unknown;
  rawOutput?: unknown;
  durationMs?: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const firstText = (o: unknown, keys: string[]) => {
  if (!isObject(o)) return null;
  for (const k of keys) if (typeof o[k] === 'string') return o[k] as string;
  return null;
};

export function toolHeader(t: ToolCall): { title: string; status: string | null } {
  const title = t.title ? t.title : t.seen === false ? `Tool result · ${t.id}` : t.id;
  const running = t.status === 'pending' || t.status === 'in_progress' || !t.status;
  return { title, status: running ? null : t.status!.replace(/_/g, ' ') };
}

export const toolCommand = (t: ToolCall) => firstText(t.rawInput, ['command', 'cmd', 'shell_command']);
export const toolCwd = (t: ToolCall) => firstText(t.rawInput, ['cwd', 'workingDirectory', 'working_directory']);

export interface Section { caption: string; text: string }
export interface Sections { sections: Section[]; exit: number | null; details: Array<[string, string]>; diffs: FileDiff[]; reportedEmpty: boolean }

const OUTPUT_KEYS = ['output', 'stdout', 'stderr', 'error', 'metadata'];
const META_KEYS = ['output', 'exit', 'truncated'];

function structuredOutput(raw: Record<string, unknown>): boolean {
  if (!Object.keys(raw).every((k) => OUTPUT_KEYS.includes(k))) return false;
  if (raw.metadata !== undefined && !(isObject(raw.metadata) && Object.keys(raw.metadata).every((k) => META_KEYS.includes(k)))) return false;
  return true;
}

const pretty = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v, null, 2) ?? String(v));

/** The output sections of a call, with the detail fields "Raw details" lists. */
export function toolSections(t: ToolCall): Sections {
  const sections: Section[] = [];
  const details: Array<[string, string]> = [];
  const diffs: FileDiff[] = [];
  let exit: number | null = null;
  const texts: string[] = [];
  for (const c of t.content ?? []) {
    if (!isObject(c)) continue;
    if (c.type === 'content' && isObject(c.content) && c.content.type === 'text' && typeof c.content.text === 'string') texts.push(c.content.text);
    else if (c.type === 'text' && typeof c.text === 'string') texts.push(c.text);
    else if (c.type === 'diff') diffs.push(fileDiff(c));
    else if (c.type === 'content' && isObject(c.content) && c.content.type === 'resource_link') continue;
    else details.push(['Content', pretty(c)]);
  }
  if (texts.some((x) => x !== '')) sections.push({ caption: 'Output', text: texts.join('\n') });
  const raw = t.rawOutput;
  const addOutput = (caption: string, text: string) => {
    if (!sections.some((s) => s.caption === caption && s.text === text)) sections.push({ caption, text });
  };
  let truncated = false;
  let reportedEmpty = (texts.length > 0 && texts.every((x) => x === '')) || raw === '';
  if (typeof raw === 'string') {
    if (raw !== '') addOutput('Output', raw);
  }
  else if (isObject(raw) && structuredOutput(raw)) {
    const meta = isObject(raw.metadata) ? raw.metadata : {};
    const out = [raw.output, raw.stdout, meta.output].filter((x): x is string => typeof x === 'string' && x !== '');
    if (!out.length && [raw.output, raw.stdout, meta.output].some((x) => x === '')) reportedEmpty = true;
    if (out.length) addOutput('Output', out.join('\n'));
    if (typeof raw.stderr === 'string' && raw.stderr) sections.push({ caption: 'Stderr', text: raw.stderr });
    if (typeof raw.error === 'string' && raw.error) sections.push({ caption: 'Error', text: raw.error });
    if (typeof meta.exit === 'number' && Number.isInteger(meta.exit)) exit = meta.exit;
    truncated = meta.truncated === true;
  } else if (raw !== undefined && raw !== null) details.push(['Result', pretty(raw)]);
  if (truncated) for (const s of sections) if (s.caption === 'Output') s.caption = 'Output · truncated';
  // A command that printed nothing says so in words; that is not output worth a section.
  if (toolCommand(t) !== null) {
    const outputs = sections.filter((s) => s.caption.startsWith('Output'));
    if (outputs.length === sections.length && outputs.length && outputs.every((s) => s.text.trim() === '(no output)')) {
      sections.length = 0;
      reportedEmpty = true;
    }
  }
  return { sections, exit, details, diffs, reportedEmpty };
}

/** The text shown when a call has no sections and no diff. */
export function emptyText(t: ToolCall, s: Sections): string | null {
  if (s.sections.length || s.diffs.length) return null;
  if (t.status === 'pending' || t.status === 'in_progress') return 'Waiting for output…';
  return s.reportedEmpty ? 'No output' : 'No output reported';
}

/** "Raw details": working directory, duration, exit and each detail field. */
export function rawDetails(t: ToolCall, s: Sections): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  const cwd = toolCwd(t);
  if (cwd) out.push(['Working directory', cwd]);
  if (typeof t.durationMs === 'number') out.push(['Duration', `${(t.durationMs / 1000).toFixed(1)}s`]);
  if (s.exit !== null) out.push(['Exit', String(s.exit)]);
  const details = s.details.length ? s.details : t.rawInput !== undefined ? [['Details', pretty(t.rawInput)] as [string, string]] : [];
  return [...out, ...details];
}

export interface NumberedLine { kind: DiffLine['kind']; text: string; old: number | null; new: number | null }
export interface FileDiff { path: string; name: string; folder: string; isNew: boolean; added: number; removed: number; lines: NumberedLine[] }

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

/** The lines of a unified diff text with their numbers, or null when the text is not one. */
export function parseUnified(text: string): NumberedLine[] | null {
  const out: NumberedLine[] = [];
  let oldNo = 0;
  let newNo = 0;
  let inHunk = false;
  for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
    const hunk = HUNK.exec(line);
    if (hunk) {
      oldNo = Number(hunk[1]);
      newNo = Number(hunk[2]);
      inHunk = true;
      continue;
    }
    if (!inHunk) continue;
    if (line.startsWith('+')) out.push({ kind: 'add', text: line.slice(1), old: null, new: newNo++ });
    else if (line.startsWith('-')) out.push({ kind: 'del', text: line.slice(1), old: oldNo++, new: null });
    else if (line.startsWith(' ')) out.push({ kind: 'context', text: line.slice(1), old: oldNo++, new: newNo++ });
    else if (line.startsWith('\\')) continue;
    else if (line === '') continue;
    else inHunk = false;
  }
  return inHunk || out.length ? out : null;
}

export function numberLines(lines: DiffLine[]): NumberedLine[] {
  let o = 1;
  let n = 1;
  return lines.map((l) => ({ ...l, old: l.kind === 'add' ? null : o++, new: l.kind === 'del' ? null : n++ }));
}

export function fileDiff(c: Record<string, unknown>): FileDiff {
  const path = typeof c.path === 'string' ? c.path : '';
  const oldText = typeof c.oldText === 'string' ? c.oldText : null;
  const newText = typeof c.newText === 'string' ? c.newText : '';
  const unified = typeof c.diff === 'string' ? parseUnified(c.diff) : oldText === null && /^@@ /m.test(newText) ? parseUnified(newText) : null;
  const lines = unified ?? numberLines(oldText === null ? newText.split('\n').map((text) => ({ kind: 'add' as const, text })) : diffLines(oldText, newText));
  const slash = path.lastIndexOf('/');
  return {
    path, name: slash >= 0 ? path.slice(slash + 1) : path, folder: slash > 0 ? path.slice(0, slash) : '',
    isNew: oldText === null && !unified, added: lines.filter((l) => l.kind === 'add').length, removed: lines.filter((l) => l.kind === 'del').length, lines,
  };
}

export const DIFF_PAGE = 400;
export const DIFF_COLLAPSE_OVER = 60;

export const diffStartsCollapsed = (d: FileDiff) => d.added + d.removed > DIFF_COLLAPSE_OVER;
export const diffUnchanged = (d: FileDiff) => d.added + d.removed === 0;

/** The lines shown after `pages` pages and the "Show more" text for the rest. */
export function diffPage(d: FileDiff, pages: number): { shown: NumberedLine[]; more: string | null } {
  const count = Math.min(d.lines.length, pages * DIFF_PAGE);
  const hidden = d.lines.length - count;
  return { shown: d.lines.slice(0, count), more: hidden > 0 ? `Show ${Math.min(DIFF_PAGE, hidden)} more of ${hidden} hidden lines` : null };
}

/** The thinking text as shown, or "" when it is to be hidden. */
export function thinkingText(chunks: string[]): string {
  return chunks.join('')
    .replace(/([a-z][.!?…;:])(?=[A-Z])/g, '$1 ')
    .replace(/[ \t]+/g, ' ')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export type PlanStatus = 'completed' | 'in_progress' | 'pending';
export function planEntries(entries: unknown): Array<{ content: string; status: PlanStatus }> {
  if (!Array.isArray(entries)) return [];
  return entries.filter(isObject).map((e) => ({
    content: typeof e.content === 'string' ? e.content : '',
    status: e.status === 'completed' || e.status === 'in_progress' ? e.status : 'pending',
  }));
}

/** The settings button's label in the conversation header. */
/** `effort` is undefined without an effort option and null for its default. */
export function settingsLabel(model: string | null, effort: string | null | undefined, thinking: boolean | null, toolMode: string | null): string {
  const parts: string[] = [];
  if (model) {
    const slash = model.indexOf('/');
    let name = slash >= 0 ? model.slice(slash + 1) : model;
    name = name.replace(/\s*\([^)]*\)/g, '').replace(/-anthropic$/, '').trim();
    if (name) parts.push(name);
  }
  if (effort !== undefined) parts.push(effort ? effort.toLowerCase() : 'default effort');
  if (thinking !== null) parts.push(`thinking ${thinking ? 'on' : 'off'}`);
  if (toolMode) parts.push(toolMode.toLowerCase());
  return parts.length ? parts.join(' · ') : 'Settings';
}

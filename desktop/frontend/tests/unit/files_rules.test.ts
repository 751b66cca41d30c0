// The file browser's rules: the marker file, ordering, folder names, preview kinds and content
// types, the size column, workspace folders, and the wrapped HTML document.
import { describe, expect, it } from 'vitest';
import {
  FOLDER_NAME_ERROR, HTML_POLICY, checkFolderName, contentType, downloadName, lastComponent, parentPath, previewKind, sizeText,
  sortEntries, stripBase, stripRefresh, visibleEntries, workspaceFileName, workspaceFolder, wrapHtml, type FileEntry,
} from '../../src/files/rules';

const file = (name: string, path = name): FileEntry => ({ name, path, type: 'file' });
const dir = (name: string, path = name): FileEntry => ({ name, path, type: 'directory' });

describe('listing', () => {
  it('orders directories first, then files, by name ignoring case and accents', () => {
    const sorted = sortEntries([file('b.txt'), dir('zeta'), file('A.txt'), dir('Alpha'), file('é.md'), file('e2.md'), dir('_x')]);
    expect(sorted.map((e) => e.name)).toEqual(['_x', 'Alpha', 'zeta', 'A.txt', 'b.txt', 'é.md', 'e2.md']);
  });

  it.each<[boolean, string[]]>([
    [true, ['.env', 'docs', 'a.txt']],
    [false, ['docs', 'a.txt']],
  ])('hides .keep always and dot-names only with the toggle off (showHidden %s)', (showHidden, names) => {
    const entries = [file('.keep'), file('.env'), dir('docs'), file('a.txt'), file('x', 'docs/.keep')];
    expect(visibleEntries(entries, showHidden).map((e) => e.name)).toEqual(names);
  });

  it.each([
    ['', ''], ['a', ''], ['a/b', 'a'], ['a/b/c', 'a/b'],
  ])('the parent of %j is %j', (folder, parent) => expect(parentPath(folder)).toBe(parent));

  it.each([['a/b/c.txt', 'c.txt'], ['c:\\docs\\n.md', 'n.md'], ['plain', 'plain'], ['dir/', '']])(
    'the last component of %j is %j', (path, name) => expect(lastComponent(path)).toBe(name));
});

it.each<[string, string | null]>([
  ['notes', null], ['reports', null], ['a-b_c 1', null],
  ['', FOLDER_NAME_ERROR], ['a/b', FOLDER_NAME_ERROR], ['a..b', FOLDER_NAME_ERROR], ['..', FOLDER_NAME_ERROR],
  ['.hidden', FOLDER_NAME_ERROR], ['v1.2', null],
])('folder name %j → %j', (name, refusal) => expect(checkFolderName(name)).toBe(refusal));

describe('previews', () => {
  it.each<[string, string, ReturnType<typeof previewKind>, string]>([
    ['page.HTML', '', 'html', 'text/html;charset=utf-8'],
    ['old.htm', '', 'html', 'text/html;charset=utf-8'],
    ['logo.svg', '', 'image', 'image/svg+xml'],
    ['p.JPG', '', 'image', 'image/jpeg'],
    ['p.jpeg', '', 'image', 'image/jpeg'],
    ['p.png', '', 'image', 'image/png'],
    ['p.gif', '', 'image', 'image/gif'],
    ['p.webp', '', 'image', 'image/webp'],
    ['doc.pdf', '', 'pdf', 'application/pdf'],
    ['data.json', '', 'text', 'application/json;charset=utf-8'],
    ['README.md', '', 'text', 'text/markdown;charset=utf-8'],
    ['x.markdown', '', 'text', 'text/markdown;charset=utf-8'],
    ['run.sh', '', 'text', 'text/plain;charset=utf-8'],
    ['main.rs', '', 'text', 'text/plain;charset=utf-8'],
    ['t.tsx', '', 'text', 'text/plain;charset=utf-8'],
    ['a.yml', '', 'text', 'text/plain;charset=utf-8'],
    ['archive.tar.gz', '', null, 'application/octet-stream'],
    ['Makefile', '', null, 'application/octet-stream'],
    ['Report', 'docs/report.csv', 'text', 'text/plain;charset=utf-8'],
    ['', 'a.b/c.png', 'image', 'image/png'],
    ['trailing.', '', null, 'application/octet-stream'],
  ])('%j (%j) → %j, %s', (name, path, kind, type) => {
    expect(previewKind(name, path)).toBe(kind);
    expect(contentType(name, path)).toBe(type);
  });

  it.each<[number | string | null | undefined, string]>([
    [undefined, ''], [null, ''], [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1535, '1 KB'],
    [1048575, '1024 KB'], [1048576, '1.0 MB'], [1572864, '1.5 MB'], [5 * 1048576 + 52428, '5.0 MB'], [5 * 1048576 + 52429, '5.1 MB'], ['3 pages', '3 pages'], [-1, ''],
  ])('size %j shows %j', (size, text) => expect(sizeText(size)).toBe(text));

  it.each([['', 'download'], ['a.txt', 'a.txt']])('download name of %j is %j', (n, d) => expect(downloadName(n)).toBe(d));
});

describe('the wrapped HTML document', () => {
  it.each([
    ['<base href="https://evil.example/">', ''],
    ['<BASE HREF=x>', ''],
    ['<head><base target=_top></base></head>', '<head></head>'],
    ['<bas<base>e href=x>', ''],
    ['<p>basement <baseline></p>', '<p>basement <baseline></p>'],
  ])('%j loses its base elements', (html, out) => expect(stripBase(html)).toBe(out));

  it.each([
    ['<meta http-equiv="refresh" content="0;url=https://evil.example/">', ''],
    ["<META HTTP-EQUIV='Refresh' CONTENT=1>", ''],
    ['<meta content="0;url=x" http-equiv=refresh>', ''],
    ['<meta name="viewport" content="width=device-width">', '<meta name="viewport" content="width=device-width">'],
  ])('%j loses any refresh', (html, out) => expect(stripRefresh(html)).toBe(out));

  it('puts the policy before the file and keeps no base', () => {
    const html = '<html><head><base href="http://127.0.0.1:1/"><script>fetch("/steal")</script></head><body>Hi</body></html>';
    const doc = wrapHtml(html);
    expect(doc.startsWith('<!doctype html><meta charset="utf-8"><meta name="referrer" content="no-referrer">')).toBe(true);
    const policyAt = doc.indexOf(`content="${HTML_POLICY}"`);
    expect(policyAt).toBeGreaterThan(0);
    expect(policyAt).toBeLessThan(doc.indexOf('<script>'));
    expect(doc).not.toMatch(/<base/i);
    expect(HTML_POLICY).toContain("script-src 'none'");
    expect(HTML_POLICY).toContain("connect-src 'none'");
    expect(doc).toContain('<body>Hi</body>');
  });
});

describe('workspace folders', () => {
  const files = [
    { path: 'notes/b.md', display_name: 'B notes' },
    { path: 'z.md', summary: 'Zed' },
    { path: 'notes/deep/c.md' },
    { path: 'a.md', display_name: 'Alpha doc' },
    { path: 'archive/.keep' },
    { path: 'notes/a.md' },
  ];
  it.each<[string, string[]]>([
    ['', ['archive/', 'notes/', 'z.md', 'Alpha doc']],
    ['notes', ['deep/', 'B notes', 'a.md']],
    ['notes/deep', ['c.md']],
    ['archive', []],
    ['missing', []],
  ])('folder %j shows %j', (folder, names) => {
    expect(workspaceFolder(files, folder).map((e) => (e.type === 'directory' ? `${e.name}/` : e.name))).toEqual(names);
  });

  it('shows the display name, else the last component', () => {
    expect(workspaceFileName({ path: 'x/y.md', display_name: 'Y' })).toBe('Y');
    expect(workspaceFileName({ path: 'x/y.md', display_name: '' })).toBe('y.md');
  });
});

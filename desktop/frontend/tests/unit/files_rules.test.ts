// The file browser's rules: the marker file, ordering, folder names, preview kinds and content
// types, the size column, workspace folders, and the pages HTML and SVG previews are shown in.
import { describe, expect, it } from 'vitest';
import {
  FOLDER_NAME_ERROR, HTML_POLICY, ISOLATED_POLICY, checkFolderName, contentType, downloadName, fileKind, htmlPreamble, isolatedPage,
  lastComponent, parentPath, previewKind, sizeText, sortEntries, visibleEntries, workspaceFileName, workspaceFolder, type FileEntry,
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

describe('the kind of a file, decided once', () => {
  // The name decides when it has an extension, else the path: a chart named without one is still SVG.
  it.each([
    ['Quarterly chart', 'chart.svg', 'image', 'image/svg+xml', true],
    ['chart.SVG', 'x/chart.SVG', 'image', 'image/svg+xml', true],
    ['Report', 'out/report.htm', 'html', 'text/html;charset=utf-8', true],
    ['photo.png', 'photo.svg', 'image', 'image/png', false],
    ['Notes', 'notes.md', 'text', 'text/markdown;charset=utf-8', false],
    ['paper.pdf', 'paper.pdf', 'pdf', 'application/pdf', false],
    ['blob', 'blob', null, 'application/octet-stream', false],
  ] as const)('%j at %j: %s, %s, active %s', (name, path, kind, type, active) => {
    expect(fileKind(name, path)).toEqual({ kind, type, active });
  });
});

describe('the HTML preview', () => {
  it('puts its own policy before anything of the file', () => {
    const doc = htmlPreamble();
    expect(doc.startsWith('<!doctype html><meta charset="utf-8"><meta name="referrer" content="no-referrer">')).toBe(true);
    expect(doc).toContain(`content="${HTML_POLICY}"`);
    expect(HTML_POLICY).toContain("script-src 'none'");
    expect(HTML_POLICY).toContain("connect-src 'none'");
  });

  it('opens a window only as a sandboxed frame whose page runs nothing and frames only object URLs', () => {
    const page = isolatedPage('blob:https://app.example/1234', 'a"><script>alert(1)</script>');
    expect(page).toContain('<iframe sandbox="" referrerpolicy="no-referrer" src="blob:https://app.example/1234"');
    expect(page).not.toContain('<script>');
    expect(page).toContain(`content="${ISOLATED_POLICY}"`);
    expect(ISOLATED_POLICY).toContain("script-src 'none'");
    expect(ISOLATED_POLICY).toContain('frame-src blob:');
    expect(page).not.toMatch(/allow-/);
  });
});

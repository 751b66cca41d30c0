// The generated asset table against Node's own brotli, SHA-256 and parse5's reading of the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { parse } from 'parse5';

const fixtures = join(process.env.VRELL_SOURCE_DIR, 'desktop/tests/fixtures');
const dump = JSON.parse(execFileSync(join(process.env.VRELL_BIN_DIR, 'desktop_asset_dump')).toString());
const source = (hash) => `'sha256-${hash}'`;
const sha = (bytes) => source(createHash('sha256').update(bytes).digest('base64'));

function walk(dir, prefix = '') {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

test('every file of the page directory is one entry whose brotli stream gives its bytes', () => {
  const keys = dump.entries.map((e) => e.key);
  assert.deepEqual([...keys].sort(), walk(join(fixtures, 'page')).sort());
  for (const entry of dump.entries) {
    const plain = brotliDecompressSync(Buffer.from(entry.brotli, 'base64'));
    assert.deepEqual(plain, readFileSync(join(fixtures, 'page', entry.key)), entry.key);
  }
});

test('the global hashes are one per script file, as crypto computes them', () => {
  const scripts = walk(join(fixtures, 'page')).filter((k) => k.endsWith('.js')).sort();
  const expected = scripts.map((k) => sha(readFileSync(join(fixtures, 'page', k))));
  assert.deepEqual(dump.global, expected);
});

test('the page hash is that of the inline script text parse5 finds', () => {
  const document = parse(readFileSync(join(fixtures, 'page/index.html'), 'utf8'));
  const inline = [];
  const visit = (node) => {
    if (node.nodeName === 'script' && !node.attrs.some((a) => a.name === 'src')) {
      const text = node.childNodes.map((c) => c.value).join('');
      if (text) inline.push(text);
    }
    for (const child of node.childNodes || []) visit(child);
    if (node.content) visit(node.content);
  };
  visit(document);
  assert.equal(inline.length, 1);
  assert.deepEqual(dump.pages['/index.html'], [sha(Buffer.from(inline[0], 'utf8'))]);
});

test('the extension files are plain and in export order', () => {
  const order = ['manifest.json', 'background.js', 'constants.js', 'popup.html', 'popup.js', 'popup.css',
    'README.md', 'chrome extension.md'];
  assert.deepEqual(dump.extension.map((e) => e.key), order);
  for (const e of dump.extension) {
    assert.deepEqual(Buffer.from(e.plain, 'base64'), readFileSync(join(fixtures, 'extension', e.key)));
  }
});

// A streamed reply's text as it is appended chunk by chunk: always the chunks joined, whatever their
// number or size, including when the text was replaced elsewhere mid-stream, and once settled.
import { describe, expect, it } from 'vitest';
import { ChunkedText, flat } from '../../src/conversation/flat_text';

const numbered = (n: number) => Array.from({ length: n }, (_, i) => `${i + 1} `);

describe('flat', () => {
  it.each([
    ['empty', ''],
    ['one character', 'a'],
    ['two-byte', 'héllo wörld ✓ 漢字 🙂'],
    ['long', 'x'.repeat(100_000)],
  ])('copies %s text unchanged', (_, text) => {
    expect(flat(text)).toBe(text);
  });
});

describe('ChunkedText', () => {
  it.each([
    ['no chunks', []],
    ['one chunk', ['hello']],
    ['empty chunks among others', ['', 'a', '', 'b', '']],
    ['one short of a segment', numbered(255)],
    ['exactly a segment', numbered(256)],
    ['a segment and one', numbered(257)],
    ['many segments', numbered(5_000)],
    ['two-byte and surrogate pairs', Array.from({ length: 600 }, (_, i) => (i % 3 ? '🙂' : 'é漢'))],
    ['large chunks', Array.from({ length: 300 }, (_, i) => String(i).repeat(500))],
  ])('%s: the text is the chunks joined, streaming and settled', (_, chunks) => {
    const t = new ChunkedText();
    let text = '';
    let expected = '';
    for (const c of chunks) {
      text = t.append(text, c);
      expected += c;
      expect(text.length).toBe(expected.length);
    }
    expect(text).toBe(expected);
    // What the view shows: the sealed segments, then the open tail.
    expect(t.segments.join('') + t.tail(text)).toBe(expected);
    const settled = t.settle(text);
    expect(settled).toBe(expected);
    expect(t.tail(settled)).toBe('');
    expect(t.segments.join('')).toBe(expected);
    // Appending after settling continues the same text.
    expect(t.append(settled, '!')).toBe(`${expected}!`);
  });

  it.each([
    ['before any segment', 10],
    ['after several segments', 700],
  ])('a text replaced elsewhere %s is continued from the replacement', (_, before) => {
    const t = new ChunkedText();
    let text = '';
    for (const c of numbered(before)) text = t.append(text, c);
    // History handed back a different text for the reply: the stream continues from it.
    let replaced = 'from history: ';
    for (const c of numbered(300)) replaced = t.append(replaced, c);
    const expected = `from history: ${numbered(300).join('')}`;
    expect(replaced).toBe(expected);
    expect(t.segments.join('') + t.tail(replaced)).toBe(expected);
    expect(t.settle(replaced)).toBe(expected);
    // A text it did not produce is handed back as it is, and has no tail here.
    expect(t.settle('other')).toBe('other');
    expect(t.tail('other')).toBeNull();
  });
});

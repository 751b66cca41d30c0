// Message Markdown under hostile text: any nesting depth renders (deep quotes and lists drawn flat,
// or the message plain with a note), the messages that once froze the page come out whole, and a
// text is parsed once however often its history is drawn.
import { describe, expect, it } from 'vitest';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { Theme } from '@radix-ui/themes';
import { MarkdownText } from '../../src/ui/kit/Markdown';
import { INDENT_LIMIT, MARKDOWN_LIMIT, PLAIN_NOTES, parseMarkdown, type MdNode } from '../../src/ui/kit/markdown_parse';
import { parsedNow } from '../../src/ui/kit/markdown_cache';
import { hostile } from '../fixtures/hostile/messages.mjs';

const render = (text: string, streaming = false) => renderToStaticMarkup(createElement(Theme, null, createElement(MarkdownText, { text, streaming })));
const count = (html: string, tag: string) => html.split(`<${tag}`).length - 1;
const depth = (nodes: MdNode[], tag: string): number => Math.max(0, ...nodes.map((n) => (typeof n === 'string' ? 0 : (n.t === tag ? 1 : 0) + depth(n.c ?? [], tag))));
const unescape = (html: string) => html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#x27;/g, "'").replace(/&amp;/g, '&');

describe('nesting of any depth', () => {
  it('3,000 nested block quotes render, with the text, no deeper than the indent limit', () => {
    const html = render(hostile['quotes.md']);
    expect(html).toContain('deep');
    expect(count(html, 'blockquote')).toBeLessThanOrEqual(INDENT_LIMIT);
  });

  it('quotes deeper than the limit are drawn flat at it, keeping every level\'s text in order', () => {
    const text = Array.from({ length: 40 }, (_, i) => `${'>'.repeat(i + 1)} level${i + 1}`).join('\n');
    const parsed = parseMarkdown(text);
    expect(parsed.kind).toBe('markdown');
    if (parsed.kind !== 'markdown') return;
    expect(depth(parsed.nodes, 'blockquote')).toBe(INDENT_LIMIT);
    const shown = unescape(render(text));
    const order = Array.from({ length: 40 }, (_, i) => shown.indexOf(`level${i + 1}`));
    expect(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1]))).toBe(true);
  });

  it.each([
    ['lists on one line', `${'- '.repeat(3000)}last`],
    ['quotes and lists', `${'> - '.repeat(1500)}last`],
    ['emphasis inside links', `${'[*'.repeat(3000)}last`],
  ])('%s: rendered whole, formatted or plain with its note', (_, text) => {
    const html = render(text);
    expect(html).toContain('last');
    expect(count(html, 'blockquote') + count(html, 'ul') + count(html, 'ol')).toBeLessThanOrEqual(INDENT_LIMIT);
    if (parseMarkdown(text).kind === 'plain') expect(html).toContain(PLAIN_NOTES.deep);
  });

  it('an item of a list drawn flat is a plain block, never a list item outside a list', () => {
    const text = `${'> '.repeat(40)}- a\n${'> '.repeat(40)}  - b\n\n${'- '.repeat(20)}c`;
    const parsed = parseMarkdown(text);
    expect(parsed.kind).toBe('markdown');
    const strays = (nodes: MdNode[], inList: boolean): number => nodes.reduce<number>((n, node) => {
      if (typeof node === 'string') return n;
      return n + (node.t === 'li' && !inList ? 1 : 0) + strays(node.c ?? [], node.t === 'ul' || node.t === 'ol');
    }, 0);
    if (parsed.kind === 'markdown') expect(strays(parsed.nodes, false)).toBe(0);
    const shown = unescape(render(text));
    for (const word of ['a', 'b', 'c']) expect(shown).toContain(word);
  });
});

describe('messages that once froze the page', () => {
  it.each(Object.keys(hostile))('%s renders with all of its text', (name) => {
    const text: string = (hostile as Record<string, string>)[name];
    const html = render(text);
    const shown = unescape(html);
    // Every non-space character of the message is on screen (Markdown syntax aside).
    if (text.length > MARKDOWN_LIMIT) {
      expect(html).toContain(PLAIN_NOTES.long);
      expect(shown).toContain(text);
    } else {
      expect(shown.replace(/[\s>]/g, '')).toContain(text.replace(/[\s>]/g, ''));
    }
  });

  it('a text past the limit is not parsed and says why it is plain', () => {
    expect(parseMarkdown('*a* '.repeat(MARKDOWN_LIMIT))).toEqual({ kind: 'plain', reason: 'long' });
    expect(parseMarkdown('*a*').kind).toBe('markdown');
  });
});

describe('parsed once per text', () => {
  it('drawing the same text again reuses its tree', () => {
    const text = `${'*a **a '.repeat(200)}\n\n| a | b |\n|---|---|\n| 1 | 2 |`;
    const first = parsedNow(text);
    expect(first?.kind).toBe('markdown');
    expect(parsedNow(text)).toBe(first);
    expect(parsedNow(`${text} `)).not.toBe(first);
  });
});

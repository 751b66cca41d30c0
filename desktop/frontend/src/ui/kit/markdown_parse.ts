// Message Markdown parsed into a small tree that the page draws: GitHub-style tables and
// strikethrough, bare web addresses as links, raw HTML as text. Whatever an agent or a room member
// sends, the cost stays bounded: text past MARKDOWN_LIMIT is not parsed at all, the parser is near
// linear below it, nesting deeper than the parser keeps makes the whole message plain text (it
// would drop what lies deeper), and quotes and lists deeper than INDENT_LIMIT are drawn flat at that
// depth so that neither the page's stack nor the pane's width grows with them.
import markdownIt, { type MarkdownIt, type Token } from 'markdown-it';

/** A text, or an element: tag, attributes and children. */
export type MdNode = string | { t: string; a?: Record<string, string>; c?: MdNode[] };

export type PlainReason = 'long' | 'deep' | 'slow';
export type Parsed = { kind: 'markdown'; nodes: MdNode[] } | { kind: 'plain'; reason: PlainReason };

/** Characters parsed as Markdown at most; a longer message is shown as typed. */
export const MARKDOWN_LIMIT = 64 * 1024;
/** Quotes and lists nested deeper than this are drawn at this depth. */
export const INDENT_LIMIT = 6;
const MAX_NESTING = 100;

export const PLAIN_NOTES: Record<PlainReason, string> = {
  long: 'This message is long, so it is shown as plain text.',
  deep: 'This message is nested too deeply to format, so it is shown as plain text.',
  slow: 'This message took too long to format, so it is shown as plain text.',
};

let parser: MarkdownIt | null = null;
function md(): MarkdownIt {
  if (!parser) {
    parser = markdownIt('default', { html: false, linkify: true, typographer: false, maxNesting: MAX_NESTING });
    // Every link stays a link here; the page decides which may be followed (the rest show as text).
    parser.validateLink = () => true;
  }
  return parser;
}

type Element = { t: string; a?: Record<string, string>; c: MdNode[] };

const INDENTING = new Set(['blockquote', 'ul', 'ol']);
const TAGS: Record<string, string> = {
  paragraph: 'p', blockquote: 'blockquote', bullet_list: 'ul', ordered_list: 'ol', list_item: 'li',
  table: 'table', thead: 'thead', tbody: 'tbody', tr: 'tr', th: 'th', td: 'td',
  em: 'em', strong: 'strong', s: 'del', link: 'a',
};

const attr = (tok: Token, name: string): string => String(tok.attrGet(name) ?? '');

/** The tree of `text`, or why it is shown as plain text. */
export function parseMarkdown(text: string): Parsed {
  if (text.length > MARKDOWN_LIMIT) return { kind: 'plain', reason: 'long' };
  const tokens = md().parse(text, {});
  if (tokens.some((tok) => tok.level >= MAX_NESTING - 2)) return { kind: 'plain', reason: 'deep' };
  const root: Element = { t: 'root', c: [] };
  walk(tokens, root);
  return { kind: 'markdown', nodes: root.c };
}

/** Builds `tokens` into `root` with a stack (no recursion over the text's own nesting). */
function walk(tokens: Token[], root: Element) {
  const stack: Element[] = [root];
  // Per open token: whether it made an element (a flattened quote or list makes none).
  const opened: boolean[] = [];
  let indent = 0;
  const top = () => stack[stack.length - 1];
  const add = (node: MdNode) => {
    const c = top().c;
    if (typeof node === 'string' && typeof c[c.length - 1] === 'string') c[c.length - 1] += node;
    else c.push(node);
  };
  // Per open list: whether it was drawn flat (its items are then plain blocks, not list items).
  const lists: boolean[] = [];
  const open = (tag: string, a?: Record<string, string>) => {
    if (tag === 'ul' || tag === 'ol') lists.push(indent >= INDENT_LIMIT);
    if (tag === 'li' && lists[lists.length - 1]) tag = 'div';
    if (INDENTING.has(tag) && indent >= INDENT_LIMIT) {
      opened.push(false);
      return;
    }
    if (INDENTING.has(tag)) indent++;
    const el: Element = a ? { t: tag, a, c: [] } : { t: tag, c: [] };
    add(el);
    stack.push(el);
    opened.push(true);
  };
  const close = () => {
    if (!opened.pop()) return;
    const el = stack.pop()!;
    if (INDENTING.has(el.t)) indent--;
  };
  for (const tok of tokens) {
    const kind = tok.type.replace(/_(open|close)$/, '');
    if (tok.nesting === -1) {
      // Paragraphs hidden in tight lists were never opened.
      if (!(kind === 'paragraph' && tok.hidden)) close();
      if (kind === 'bullet_list' || kind === 'ordered_list') lists.pop();
      continue;
    }
    switch (tok.type) {
      case 'inline':
        inline(tok.children ?? [], top());
        break;
      case 'heading_open':
        open(tok.tag);
        break;
      case 'paragraph_open':
        if (!tok.hidden) open('p');
        break;
      case 'ordered_list_open': {
        const start = attr(tok, 'start');
        open('ol', start && start !== '1' ? { start } : undefined);
        break;
      }
      case 'th_open':
      case 'td_open': {
        const align = /text-align:(left|right|center)/.exec(attr(tok, 'style'))?.[1];
        open(TAGS[kind], align ? { align } : undefined);
        break;
      }
      case 'fence':
      case 'code_block':
        add({ t: 'pre', a: { lang: tok.info.trim().split(/\s+/)[0] ?? '' }, c: [tok.content] });
        break;
      case 'hr':
        add({ t: 'hr' });
        break;
      default:
        if (tok.nesting === 1) open(TAGS[kind] ?? 'div');
        else if (tok.content) add(tok.content);
    }
  }
}

function inline(children: Token[], parent: Element) {
  const stack: Element[] = [parent];
  const add = (node: MdNode) => {
    const c = stack[stack.length - 1].c;
    if (typeof node === 'string' && typeof c[c.length - 1] === 'string') c[c.length - 1] += node;
    else c.push(node);
  };
  for (const tok of children) {
    switch (tok.type) {
      case 'text':
        add(tok.content);
        break;
      case 'softbreak':
        add('\n');
        break;
      case 'hardbreak':
        add({ t: 'br' });
        break;
      case 'code_inline':
        add({ t: 'code', c: [tok.content] });
        break;
      case 'image':
        add({ t: 'img', a: { src: attr(tok, 'src'), alt: tok.content } });
        break;
      default: {
        const kind = tok.type.replace(/_(open|close)$/, '');
        if (tok.nesting === 1) {
          const el: Element = kind === 'link' ? { t: 'a', a: { href: attr(tok, 'href') }, c: [] } : { t: TAGS[kind] ?? 'span', c: [] };
          add(el);
          stack.push(el);
        } else if (tok.nesting === -1) {
          if (stack.length > 1) stack.pop();
        } else if (tok.content) add(tok.content);
      }
    }
  }
}

// Agent and room message text as Markdown (GitHub flavour): raw HTML is shown as text, links go
// only to web pages and mail addresses through the desktop's opener, code blocks carry "Copy code",
// and pictures are links rather than remote loads. Parsing is bounded and cached (markdown_cache):
// a text still being parsed shows as typed, and one that cannot be formatted stays plain with a note.
import { memo, useEffect, useRef, useState, type ReactNode } from 'react';
import { Code, Text } from '@radix-ui/themes';
import { openLink, safeHref } from './links';
import { splitBlocks } from './markdown_blocks';
import { parseLater, parsedNow } from './markdown_cache';
import { MARKDOWN_LIMIT, PLAIN_NOTES, type MdNode, type Parsed } from './markdown_parse';
import { CopyButton } from './CopyButton';
import { PlainText } from './PlainText';

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const safe = safeHref(href);
  if (!safe) return <span className="md-link-dropped">{children}</span>;
  return (
    <a href={safe} rel="noopener noreferrer" target="_blank" onClick={(e) => {
      e.preventDefault();
      void openLink(safe).catch(() => {});
    }}>{children}</a>
  );
}

function CodeBlock({ text, language }: { text: string; language: string }) {
  const body = text.replace(/\n$/, '');
  return (
    <div className="md-code">
      <div className="md-code-head">
        <span className="md-code-lang">{language || 'code'}</span>
        <CopyButton text={body} label="Copy code" />
      </div>
      <pre><code>{body}</code></pre>
    </div>
  );
}

const textOf = (nodes: MdNode[] = []): string => nodes.map((n) => (typeof n === 'string' ? n : '')).join('');

/** The tree as elements; its depth is bounded by the parser, so this recursion is too. */
function draw(nodes: MdNode[] | undefined): ReactNode[] {
  return (nodes ?? []).map((node, i) => {
    if (typeof node === 'string') return node;
    const a = node.a ?? {};
    switch (node.t) {
      case 'a': return <Link key={i} href={a.href}>{draw(node.c)}</Link>;
      case 'img': {
        const safe = safeHref(a.src);
        const label = a.alt || 'Image';
        return safe ? <Link key={i} href={safe}>{label}</Link> : <span key={i}>{label}</span>;
      }
      case 'pre': return <CodeBlock key={i} text={textOf(node.c)} language={a.lang ?? ''} />;
      case 'code': return <Code key={i} variant="soft" size="2">{textOf(node.c)}</Code>;
      case 'table': return <div key={i} className="md-table"><table>{draw(node.c)}</table></div>;
      case 'th': return <th key={i} style={a.align ? { textAlign: a.align as 'left' } : undefined}>{draw(node.c)}</th>;
      case 'td': return <td key={i} style={a.align ? { textAlign: a.align as 'left' } : undefined}>{draw(node.c)}</td>;
      case 'ol': return <ol key={i} start={a.start ? Number(a.start) : undefined}>{draw(node.c)}</ol>;
      case 'hr': return <hr key={i} />;
      case 'br': return <br key={i} />;
      default: {
        const Tag = node.t as 'p';
        return <Tag key={i}>{draw(node.c)}</Tag>;
      }
    }
  });
}

/** The parsed form of `text`: at once when known or short, else once the worker answers. */
function useParsed(text: string): Parsed | null {
  const now = parsedNow(text);
  const [later, setLater] = useState<{ text: string; parsed: Parsed } | null>(null);
  // While a longer text is parsed, the last form shown stays (a streaming block grows by a little).
  const last = useRef<Parsed | null>(null);
  useEffect(() => {
    if (now) return;
    let live = true;
    void parseLater(text).then((parsed) => live && setLater({ text, parsed }));
    return () => {
      live = false;
    };
  }, [text, now]);
  const shown = now ?? (later?.text === text ? later.parsed : last.current);
  last.current = shown;
  return shown;
}

/** One block of Markdown, drawn again only when its text changes. */
const Block = memo(function Block({ text }: { text: string }) {
  const parsed = useParsed(text);
  if (!parsed) return <PlainText text={text} />;
  if (parsed.kind === 'plain') {
    return (
      <>
        <Text as="p" size="1" color="gray" className="md-plain-note">{PLAIN_NOTES[parsed.reason]}</Text>
        <PlainText text={text} />
      </>
    );
  }
  return <>{draw(parsed.nodes)}</>;
});

/** A message's Markdown; while `streaming`, finished blocks keep their rendering and only the last is parsed again. */
export function MarkdownText({ text, streaming = false, className }: { text: string; streaming?: boolean; className?: string }) {
  const cls = `markdown${className ? ` ${className}` : ''}`;
  if (!streaming || text.length > MARKDOWN_LIMIT) return <div className={cls}><Block text={text} /></div>;
  return <div className={cls}>{splitBlocks(text).map((block, i) => <Block key={i} text={block} />)}</div>;
}

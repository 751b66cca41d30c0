// Agent and room message text as Markdown (GitHub flavour): raw HTML is shown as text, links go
// only to web pages and mail addresses through the desktop's opener, code blocks carry "Copy code",
// and pictures are links rather than remote loads.
import { memo, type ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { Code } from '@radix-ui/themes';
import { openLink, safeHref } from './links';
import { splitBlocks } from './markdown_blocks';
import { CopyButton } from './CopyButton';

type HastNode = { type: string; value?: string; tagName?: string; properties?: Record<string, unknown>; children?: HastNode[] };

function textOf(node: HastNode | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value ?? '';
  return (node.children ?? []).map(textOf).join('');
}

const plugins = [remarkGfm];
const urlTransform = (url: string) => safeHref(url) ?? '';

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

function CodeBlock({ node }: { node?: HastNode }) {
  const code = node?.children?.find((c) => c.tagName === 'code');
  const classes = code?.properties?.className;
  const language = (Array.isArray(classes) ? classes : []).map(String).find((c) => c.startsWith('language-'))?.slice(9) ?? '';
  const text = textOf(code ?? node).replace(/\n$/, '');
  return (
    <div className="md-code">
      <div className="md-code-head">
        <span className="md-code-lang">{language || 'code'}</span>
        <CopyButton text={text} label="Copy code" />
      </div>
      <pre><code>{text}</code></pre>
    </div>
  );
}

const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  pre: ({ node }) => <CodeBlock node={node as unknown as HastNode} />,
  code: ({ children }) => <Code variant="soft" size="2">{children}</Code>,
  table: ({ children }) => <div className="md-table"><table>{children}</table></div>,
  img: ({ src, alt }) => {
    const safe = safeHref(typeof src === 'string' ? src : null);
    const label = alt || 'Image';
    return safe ? <Link href={safe}>{label}</Link> : <span>{label}</span>;
  },
};

/** One block of Markdown, parsed again only when its text changes. */
const Block = memo(function Block({ text }: { text: string }) {
  return <Markdown remarkPlugins={plugins} urlTransform={urlTransform} components={components}>{text}</Markdown>;
});

/** A message's Markdown; while `streaming`, finished blocks keep their rendering and only the last is parsed again. */
export function MarkdownText({ text, streaming = false, className }: { text: string; streaming?: boolean; className?: string }) {
  const cls = `markdown${className ? ` ${className}` : ''}`;
  if (!streaming) return <div className={cls}><Block text={text} /></div>;
  return <div className={cls}>{splitBlocks(text).map((block, i) => <Block key={i} text={block} />)}</div>;
}

// Message Markdown, evaluated on first use: the parser and its tables are not needed to reach the
// sign-in screen, so the bundle starts them only when a message first renders. Until then (a
// moment) the text shows as typed.
import { lazy, Suspense } from 'react';

const Impl = lazy(() => import('./Markdown').then((m) => ({ default: m.MarkdownText })));

export function MarkdownText(props: { text: string; streaming?: boolean; className?: string }) {
  return (
    <Suspense fallback={<div className={`markdown plain-text${props.className ? ` ${props.className}` : ''}`}>{props.text}</div>}>
      <Impl {...props} />
    </Suspense>
  );
}

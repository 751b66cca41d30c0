// Message Markdown, fetched on first use: the parser and its tables are not needed to reach the
// sign-in screen, so they are a chunk of their own. Until it is in (a moment) the text shows as typed.
import { deferred } from './deferred';

export const MarkdownText = deferred(() => import('./Markdown'), 'MarkdownText',
  (props: { text: string; streaming?: boolean; className?: string }) => (
    <div className={`markdown plain-text${props.className ? ` ${props.className}` : ''}`}>{props.text}</div>
  ));

// Message Markdown, fetched on first use: the parser and its tables are not needed to reach the
// sign-in screen, so they are a chunk of their own. Until it is in (a moment) the text shows as typed.
import { deferred } from './deferred';
import { PlainText } from './PlainText';

export const MarkdownText = deferred(() => import('./Markdown'), 'MarkdownText',
  (props: { text: string; streaming?: boolean; className?: string }) => (
    <div className={`markdown${props.className ? ` ${props.className}` : ''}`}><PlainText text={props.text} /></div>
  ));

// The document an HTML file is shown as, made in the page: the file parsed and cleaned by DOMPurify
// (no script, no `meta` — a refresh could navigate away — and no `base`), after the preview's own
// policy. The frame it is shown in is sandboxed besides, so what a sanitizer missed still cannot run
// or reach out.
import DOMPurify from 'dompurify';
import { htmlPreamble } from './rules';

export function wrapHtml(html: string): string {
  const clean = DOMPurify.sanitize(html, { WHOLE_DOCUMENT: true, FORBID_TAGS: ['meta', 'base'] });
  return htmlPreamble() + clean;
}

// Links in agent text: only web pages and mail addresses, opened outside the app.
import { inDesktop, invoke } from '../../desktop/ipc';

/** The address when it may be followed (http, https, mailto), else null. */
export function safeHref(url: string | null | undefined): string | null {
  if (typeof url !== 'string') return null;
  const trimmed = url.trim();
  if (/^https?:\/\/[^\s]/i.test(trimmed)) return trimmed;
  if (/^mailto:[^\s]/i.test(trimmed)) return safeMailto(trimmed);
  return null;
}

// A mail client may honour fields such as `attach` that reach local files: only these pass on.
const MAIL_FIELDS = new Set(['to', 'cc', 'bcc', 'subject', 'body']);

/** A `mailto:` address with only the address and its to, cc, bcc, subject and body fields. */
function safeMailto(url: string): string | null {
  const [address, query = ''] = url.replace(/#.*$/s, '').split(/\?(.*)/s, 2);
  const kept = query.split('&').filter((field) => {
    try {
      return MAIL_FIELDS.has(decodeURIComponent(field.split('=', 1)[0]).trim().toLowerCase());
    } catch {
      return false;
    }
  });
  if (address.length <= 'mailto:'.length && !kept.length) return null;
  return kept.length ? `${address}?${kept.join('&')}` : address;
}

/** Opens a link through the desktop's opener (a new tab with no opener in the browser build). */
export async function openLink(url: string): Promise<void> {
  const href = safeHref(url);
  if (!href) return;
  if (inDesktop()) {
    await invoke('plugin:opener|open_url', { url: href });
    return;
  }
  window.open(href, '_blank', 'noopener,noreferrer');
}

// Links in agent text: only web pages and mail addresses, opened outside the app.
import { inDesktop, invoke } from '../../desktop/ipc';

/** The address when it may be followed (http, https, mailto), else null. */
export function safeHref(url: string | null | undefined): string | null {
  if (typeof url !== 'string') return null;
  const trimmed = url.trim();
  if (/^https?:\/\/[^\s]/i.test(trimmed)) return trimmed;
  if (/^mailto:[^\s]/i.test(trimmed)) return trimmed;
  return null;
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

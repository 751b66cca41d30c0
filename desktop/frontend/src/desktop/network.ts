// Checks of the proxy, no-proxy and backend editors; nothing invalid reaches the desktop.
export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

export interface ProxyChoice {
  mode: 'system' | 'custom';
  proxy_url: string | null;
}

export function checkProxy(input: string): Checked<ProxyChoice> {
  let text = input.trim();
  if (!text) return { ok: true, value: { mode: 'system', proxy_url: null } };
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = `http://${text}`;
  if (!/^https?:\/\//i.test(text)) return { ok: false, error: 'Enter an http:// proxy URL with a host and port.' };
  if (!/^http:\/\//i.test(text)) return { ok: false, error: 'Only HTTP proxies are supported.' };
  if (text.includes('@')) return { ok: false, error: 'Proxy usernames and passwords are not supported.' };
  const m = /^http:\/\/(\[[^\]\s]+\]|[^:/?#\s\\[\]]+):(\d+)\/?$/i.exec(text);
  if (!m) return { ok: false, error: 'Use a host and explicit port only, without a path, query, or fragment.' };
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return { ok: false, error: 'Proxy port must be between 1 and 65535.' };
  if (port === 80) return { ok: false, error: 'This WebView build cannot use HTTP proxy port 80. Use another port (for example 8080).' };
  try {
    const url = new URL(text);
    if (!url.hostname || /[%\s\\]/.test(url.hostname)) throw new Error('bad host');
  } catch {
    return { ok: false, error: 'Enter a valid proxy hostname or IP address.' };
  }
  return { ok: true, value: { mode: 'custom', proxy_url: text } };
}

export function checkNoProxy(input: string): Checked<string | null> {
  if (!input.trim()) return { ok: true, value: null };
  const entries = input.split(',').map((e) => e.trim());
  for (const entry of entries) {
    if (!entry) return { ok: false, error: 'No-proxy entries must not be empty.' };
    const name = /^\.?[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*(:\d+)?$/;
    const v6 = /^\[[0-9A-Fa-f:.]+\](:\d+)?$/;
    if (entry !== '*' && !name.test(entry) && !v6.test(entry)) return { ok: false, error: `Invalid no-proxy entry "${entry}".` };
  }
  return { ok: true, value: entries.join(',') };
}

/** The backend editor: empty (the default), any https URL, or http on localhost or 127.0.0.1. */
export function checkBackend(input: string): Checked<string> {
  const text = input.trim().replace(/\/+$/, '');
  if (!text) return { ok: true, value: '' };
  if (/^https:\/\//i.test(text)) {
    try {
      new URL(text);
      return { ok: true, value: text };
    } catch {
      return { ok: false, error: "That URL doesn't parse." };
    }
  }
  if (/^http:\/\//i.test(text)) {
    try {
      const url = new URL(text);
      if (url.hostname === 'localhost' || url.hostname === '127.0.0.1') return { ok: true, value: text };
    } catch {
      return { ok: false, error: "That URL doesn't parse." };
    }
  }
  return { ok: false, error: 'Enter an https:// URL.' };
}

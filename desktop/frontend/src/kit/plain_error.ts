// Raw failure texts (an API error line, a JSON parse failure, a network or name-lookup error) as
// plain words that say what happened and what to do; the raw text stays available as the detail.
// Texts that are already plain pass through unchanged.

export interface PlainError { title: string; detail: string | null }

const BY_STATUS: Array<[(s: number) => boolean, string]> = [
  [(s) => s === 401, "You're not signed in, or this key was rejected. Sign in again."],
  [(s) => s === 403, "This key doesn't have permission to do that."],
  [(s) => s === 404, "The server couldn't find that. It may have been removed, or this server doesn't offer it."],
  [(s) => s === 408 || s === 504, 'The server took too long to answer. Try again.'],
  [(s) => s === 429, 'Too many requests right now. Wait a moment and try again.'],
  [(s) => s >= 500, 'The server had a problem. Try again in a moment.'],
  [(s) => s >= 400, "The server couldn't do that."],
];

const GENERIC_DETAIL = /^(not found|bad request|unauthorized|forbidden|internal server error|bad gateway|service unavailable|gateway timeout|unprocessable (entity|content))\.?$/i;

/** A backend's own reason worth showing as is: short, one line, no addresses or markup. */
const plainReason = (text: string) => text.length > 0 && text.length <= 160 && !/[\n{}<>]|https?:\/\//.test(text) && !GENERIC_DETAIL.test(text.trim());

export function plainError(raw: string): PlainError {
  const text = raw.trim();
  if (!text) return { title: 'Something went wrong. Try again.', detail: null };
  if (/is not valid JSON|Unexpected token|Unexpected end of JSON|JSON\.parse/i.test(text)) {
    return { title: "The server sent an answer this app couldn't read. Try again; if it keeps happening, check the backend address in Settings › Network.", detail: text };
  }
  if (/ENOTFOUND|EAI_AGAIN|dns error|failed to lookup address|Name or service not known|getaddrinfo|could not resolve host/i.test(text)) {
    return { title: "Couldn't find the server's address. Check your connection, or the backend address in Settings › Network.", detail: text };
  }
  if (/^(TypeError: )?(Failed to fetch|Load failed|NetworkError when attempting to fetch resource\.?)$|ECONNREFUSED|ECONNRESET|network error/i.test(text)) {
    return { title: "Couldn't reach the server. Check your connection and try again.", detail: text };
  }
  if (/^Request timed out after /.test(text)) return { title: 'The server took too long to answer. Try again.', detail: text };
  const phrase = GENERIC_DETAIL.exec(text)?.[1]?.toLowerCase();
  if (phrase) {
    const status = { 'not found': 404, 'bad request': 400, unauthorized: 401, forbidden: 403, 'gateway timeout': 504 }[phrase] ?? (phrase.startsWith('unprocessable') ? 422 : 500);
    return { title: BY_STATUS.find(([match]) => match(status))![1], detail: text };
  }
  const api = /^API Error (\d{3})(?: \([^)]*\))?: ?([\s\S]*)$/.exec(text);
  const http = api ? null : /\bHTTP (\d{3})\b/.exec(text);
  const status = Number(api?.[1] ?? http?.[1] ?? NaN);
  if (Number.isFinite(status)) {
    const reason = api?.[2]?.trim() ?? '';
    // The backend's own reason leads; the detail keeps the request it answered.
    if (api && status !== 401 && status !== 403 && plainReason(reason)) return { title: reason, detail: text.slice(0, text.length - api[2].length).replace(/: ?$/, '') };
    const said = BY_STATUS.find(([match]) => match(status));
    if (said) return { title: said[1], detail: text };
  }
  return { title: text, detail: null };
}

/** An issue's detail line: the catch-all kind carries the failure's own text, which reads as plain
 *  words with the raw text as the detail; the other kinds already say it in plain words. */
export function issueDetail(issue: { kind: string; detail: string }): PlainError {
  return issue.kind === 'unknown' ? plainError(issue.detail) : { title: issue.detail, detail: null };
}

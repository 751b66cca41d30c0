// One HTTP client per base and credential: bearer header, query building, per-attempt time
// limit, retries only where no answer arrived, and the API error of a failed response.
import { APIError, TimeoutError } from './errors';

export type Query = Record<string, string | number | boolean | null | undefined | Array<string | number>>;

export interface RequestOptions {
  method?: string;
  path: string;
  query?: Query;
  json?: unknown;
  body?: BodyInit;
  contentType?: string;
  timeoutMs?: number;
  attempts?: number;
  backoffMs?: number;
  retryStatuses?: number[];
  signal?: AbortSignal;
  redirect?: RequestRedirect;
}

export const DEFAULT_TIMEOUT_MS = 30_000;
export const REDIRECT_STATUSES = [301, 302, 303, 307, 308];
export const NO_DOWNLOAD_REDIRECT = 'Expected a download redirect';
export const BAD_DOWNLOAD_URL = 'Invalid storage download URL';

/**
 * The storage URL of a download redirect: a 301/302/303/307/308 whose `location` parses as an
 * http(s) URL. Anything else, a success included, is a failure, never a download.
 */
export function downloadRedirect(response: Response): string {
  if (!REDIRECT_STATUSES.includes(response.status)) throw new Error(NO_DOWNLOAD_REDIRECT);
  const location = response.headers.get('location');
  try {
    const url = new URL(location ?? '');
    if (url.protocol === 'http:' || url.protocol === 'https:') return url.href;
  } catch {
    // not a URL
  }
  throw new Error(BAD_DOWNLOAD_URL);
}
export const DEFAULT_ATTEMPTS = 3;
export const DEFAULT_BACKOFF_MS = 1_000;

export function withQuery(url: string, query?: Query): string {
  if (!query) return url;
  const parts: string[] = [];
  for (const [key, value] of Object.entries(query)) {
    if (value === null || value === undefined) continue;
    const values = Array.isArray(value) ? value : [value];
    for (const v of values) parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(String(v))}`);
  }
  if (!parts.length) return url;
  return `${url}${url.includes('?') ? '&' : '?'}${parts.join('&')}`;
}

const SOCKET_CODES = ['ECONNREFUSED', 'ECONNRESET', 'ETIMEDOUT', 'UND_ERR_SOCKET', 'UND_ERR_CONNECT_TIMEOUT'];

/** A failure before any answer that may be tried again: refused, reset or timed-out sockets. */
export function isSocketFailure(error: unknown): boolean {
  let e: unknown = error;
  for (let depth = 0; e && depth < 4; depth++) {
    const code = (e as { code?: unknown }).code;
    if (typeof code === 'string' && SOCKET_CODES.includes(code)) return true;
    const message = (e as { message?: unknown }).message;
    if (typeof message === 'string' && /connection (refused|reset)|ECONNREFUSED|ECONNRESET|ETIMEDOUT/i.test(message)) {
      return true;
    }
    e = (e as { cause?: unknown }).cause;
  }
  return false;
}

/** Waits `ms` or ends at once with the signal's reason. */
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal!.reason);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

async function apiErrorOf(response: Response, method: string, url: string): Promise<APIError> {
  let text = '';
  try {
    text = await response.text();
  } catch {
    text = '';
  }
  let detail: string | undefined;
  try {
    const parsed = JSON.parse(text) as { detail?: unknown };
    if (parsed && typeof parsed === 'object' && parsed.detail !== undefined && parsed.detail !== null) {
      detail = typeof parsed.detail === 'string' ? parsed.detail : JSON.stringify(parsed.detail);
    }
  } catch {
    // not JSON
  }
  const retryAfter = response.headers.get('retry-after');
  return new APIError({
    statusCode: response.status,
    detail: detail ?? (text || response.statusText || 'Request failed'),
    method,
    url,
    responseText: text,
    retryAfterSeconds: retryAfter && /^\d+$/.test(retryAfter) ? Number(retryAfter) : null,
  });
}

export class HttpClient {
  readonly base: string;
  private readonly token: string;
  private readonly fetchImpl: typeof fetch;

  constructor(base: string, token: string, fetchImpl?: typeof fetch) {
    this.base = base.replace(/\/+$/, '');
    this.token = token;
    this.fetchImpl = fetchImpl ?? ((input, init) => fetch(input, init));
  }

  url(path: string, query?: Query): string {
    return withQuery(`${this.base}${path}`, query);
  }

  async request<T = unknown>(options: RequestOptions): Promise<T> {
    const response = await this.send(options);
    if (response.status === 204) return undefined as T;
    const text = await response.text();
    return (text ? JSON.parse(text) : undefined) as T;
  }

  /** The storage URL a download answers with: the request follows no redirect and must get one. */
  async downloadUrl(options: Omit<RequestOptions, 'redirect'>): Promise<string> {
    return downloadRedirect(await this.send({ ...options, redirect: 'manual' }));
  }

  /** The raw response of a request that succeeded (status below 400; with `manual`, a checked download redirect). */
  async send(options: RequestOptions): Promise<Response> {
    const method = options.method ?? 'GET';
    const url = this.url(options.path, options.query);
    const attempts = Math.max(1, options.attempts ?? DEFAULT_ATTEMPTS);
    const backoffMs = options.backoffMs ?? DEFAULT_BACKOFF_MS;
    const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    const headers: Record<string, string> = { Authorization: `Bearer ${this.token}` };
    let body: BodyInit | undefined = options.body;
    if (options.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(options.json);
    } else if (options.contentType) {
      headers['Content-Type'] = options.contentType;
    }
    for (let attempt = 1; ; attempt++) {
      if (options.signal?.aborted) throw options.signal.reason;
      const internal = new AbortController();
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        internal.abort(new TimeoutError(timeoutMs, url));
      }, timeoutMs);
      const onOuter = () => internal.abort(options.signal!.reason);
      options.signal?.addEventListener('abort', onOuter, { once: true });
      let response: Response | undefined;
      let failure: unknown;
      try {
        response = await this.fetchImpl(url, { method, headers, body, signal: internal.signal, redirect: options.redirect });
      } catch (error) {
        failure = error;
      } finally {
        clearTimeout(timer);
        options.signal?.removeEventListener('abort', onOuter);
      }
      if (response) {
        if (response.status >= 400) {
          const error = await apiErrorOf(response, method, url);
          if (attempt < attempts && options.retryStatuses?.includes(response.status)) {
            await sleep(backoffMs * attempt, options.signal);
            continue;
          }
          throw error;
        }
        // A call that expects a download redirect accepts nothing else.
        if (options.redirect === 'manual') downloadRedirect(response);
        return response;
      }
      if (options.signal?.aborted) throw options.signal.reason;
      const retryable = timedOut || isSocketFailure(failure) || (internal.signal.aborted && !options.signal?.aborted);
      const error = timedOut ? new TimeoutError(timeoutMs, url) : failure;
      if (!retryable || attempt >= attempts) throw error;
      await sleep(backoffMs * attempt, options.signal);
    }
  }
}

// The client's error types: the API error of a failed response and the missing credential.
export class APIError extends Error {
  statusCode: number;
  detail: string;
  method?: string;
  url?: string;
  responseText: string;
  retryAfterSeconds: number | null;

  constructor(init: {
    statusCode: number;
    detail: string;
    method?: string;
    url?: string;
    responseText?: string;
    retryAfterSeconds?: number | null;
  }) {
    const where = init.method || init.url ? ` (${[init.method, init.url].filter(Boolean).join(' ')})` : '';
    super(`API Error ${init.statusCode}${where}: ${init.detail}`);
    this.name = 'APIError';
    this.statusCode = init.statusCode;
    this.detail = init.detail;
    this.method = init.method;
    this.url = init.url;
    this.responseText = init.responseText ?? '';
    this.retryAfterSeconds = init.retryAfterSeconds ?? null;
  }
}

export class MissingCredentialError extends Error {
  constructor(message = 'No API credential available.') {
    super(message);
    this.name = 'MissingCredentialError';
  }
}

export class TimeoutError extends Error {
  url?: string;
  constructor(ms: number, url?: string) {
    super(`Request timed out after ${ms % 1000 === 0 ? `${ms / 1000} seconds` : `${ms}ms`}`);
    this.name = 'TimeoutError';
    this.url = url;
  }
}

/** The two texts the desktop's credential lookup fails with when nothing is configured. */
export const MISSING_CREDENTIAL_TEXTS = [
  'no Quellan credential found; set VRELL_API_KEY, run `vrell configure`, set VRELL_AGENTS_API_KEY, or run `vrell agent login`',
  'no Quellan credential found; set VRELL_AGENTS_API_KEY or VRELL_API_KEY, run `vrell configure`, or run `vrell agent login`',
];

/** The text of any thrown value: an Error's message, a string itself, else its JSON. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? '';
  } catch {
    return String(error);
  }
}

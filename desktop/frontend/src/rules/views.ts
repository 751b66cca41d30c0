// The agent's desktop, logs and shell views: the URLs they open.
import type { FileAccess } from './files';

export interface DesktopViewInput {
  state: string;
  /** The agent's desktop route (its `routes.desktop` URL), null when the route is not enabled. */
  route: string | null;
  /** The answer of GET /deployments/{id}/token. */
  desktopToken: { token?: unknown } | null;
  fileAccess: FileAccess | null;
}

/** The embedded desktop page's URL; throws the text the view shows instead. */
export function desktopViewUrl(input: DesktopViewInput): string {
  if (input.state !== 'RUNNING') throw new Error('Start the agent to open its desktop');
  if (!input.route) throw new Error('Desktop route is not enabled for this agent');
  const token = input.desktopToken?.token;
  if (typeof token !== 'string' || !token) throw new Error('Desktop token is missing');
  const url = new URL('vrell-desktop.html', input.route.endsWith('/') ? input.route : `${input.route}/`);
  url.searchParams.set('token', token);
  url.searchParams.set('scale', 'true');
  if (input.fileAccess?.transport === 'url') {
    url.searchParams.set('rh', input.fileAccess.url);
    url.searchParams.set('ft', input.fileAccess.token);
    url.searchParams.set('fte', String(Math.floor(Date.parse(input.fileAccess.expiresAt) / 1000)));
  }
  return url.toString();
}

/** The embedded page's request for a fresh file token, and the answer it gets. */
export const FILE_TOKEN_REFRESH = 'vrell-desktop:ft-refresh';
export const fileTokenMessage = (token: string, expiresAt: string) => ({ type: 'vrell-desktop:ft', token, expiresAt });

/** The logs socket: the token's `ws_url`, else `{logs root}/logs/{id}`, with container and tail defaults. */
export function logsSocketUrl(answer: { ws_url?: unknown; token?: unknown }, logsRoot: string, agentId: string): string {
  const base = typeof answer.ws_url === 'string' && answer.ws_url ? answer.ws_url : `${logsRoot}/logs/${encodeURIComponent(agentId)}`;
  const url = new URL(base);
  if (typeof answer.token === 'string') url.searchParams.set('token', answer.token);
  if (!url.searchParams.has('container')) url.searchParams.set('container', 'reef');
  if (!url.searchParams.has('tail_lines')) url.searchParams.set('tail_lines', '100');
  return url.toString();
}

/** The shell socket: the token's `ws_url` with `token` and `shell`. */
export function shellSocketUrl(answer: { ws_url?: unknown; token?: unknown }, shell = '/bin/bash'): string {
  if (typeof answer.ws_url !== 'string' || !answer.ws_url) throw new Error('Shell token is missing its socket URL');
  const url = new URL(answer.ws_url);
  if (typeof answer.token === 'string') url.searchParams.set('token', answer.token);
  url.searchParams.set('shell', shell);
  return url.toString();
}

export const SHELL_SUPERSEDED = { code: 1000, reason: 'Superseded by a new shell' };

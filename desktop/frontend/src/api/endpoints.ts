// Every backend URL derived from the one API base the credentials carry.
import {
  DEFAULT_API_BASE,
  DEVELOPMENT_AGENTS_BASE,
  DEVELOPMENT_AGENTS_HOST,
  DEVELOPMENT_AGENTS_WS,
  DEVELOPMENT_HOSTS,
  PRODUCTION_AGENTS_BASE,
  PRODUCTION_AGENTS_HOST,
  PRODUCTION_AGENTS_WS,
  PRODUCTION_HOSTS,
} from '../config/hosts';

export type Tier = 'prod' | 'dev' | 'custom';

function parseBase(text: string): URL | null {
  let input = text.trim();
  if (!input.includes('://')) input = `https://${input}`;
  try {
    const url = new URL(input);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    if (!url.host) return null;
    return url;
  } catch {
    return null;
  }
}

function trimSlashes(path: string): string {
  return path.replace(/\/+$/, '');
}

function render(url: URL, path: string): string {
  return `${url.protocol}//${url.host}${path}`;
}

/** The agents base of an API base; `force` keeps any host and always ends in `/agents`. */
export function agentsBase(apiBase: string | null | undefined, force = false): string {
  const text = (apiBase ?? '').trim();
  if (!text) return PRODUCTION_AGENTS_BASE;
  const url = parseBase(text);
  if (!url) throw new Error(`"${text}" is not a valid backend URL.`);
  const host = url.host;
  let path = trimSlashes(url.pathname);
  if (path.endsWith('/agents')) return render(url, path);
  if (force) {
    if (path.endsWith('/api')) path = path.slice(0, -4);
    return render(url, `${path}/agents`);
  }
  if (path.endsWith('/api')) {
    if (host === PRODUCTION_AGENTS_HOST) return PRODUCTION_AGENTS_BASE;
    if (host === DEVELOPMENT_AGENTS_HOST) return DEVELOPMENT_AGENTS_BASE;
    return render(url, `${path.slice(0, -4)}/agents`);
  }
  if (host === PRODUCTION_AGENTS_HOST || PRODUCTION_HOSTS.includes(host)) return PRODUCTION_AGENTS_BASE;
  if (host === DEVELOPMENT_AGENTS_HOST || DEVELOPMENT_HOSTS.includes(host)) return DEVELOPMENT_AGENTS_BASE;
  return render(url, `${path}/agents`);
}

export function apiRoot(agents: string): string {
  return agents.replace(/\/agents$/, '');
}

export function tier(agents: string): Tier {
  const url = parseBase(agents);
  if (!url || url.pathname !== '/agents') return 'custom';
  if (PRODUCTION_HOSTS.includes(url.host)) return 'prod';
  if (DEVELOPMENT_HOSTS.includes(url.host)) return 'dev';
  return 'custom';
}

function wsScheme(url: URL): string {
  return url.protocol === 'http:' ? 'ws:' : 'wss:';
}

export function agentsWsBase(agents: string): string {
  const t = tier(agents);
  if (t === 'prod') return PRODUCTION_AGENTS_WS;
  if (t === 'dev') return DEVELOPMENT_AGENTS_WS;
  const url = parseBase(agents)!;
  let path = trimSlashes(url.pathname).replace(/\/agents$/, '');
  if (!path.endsWith('/ws')) path += '/ws';
  return `${wsScheme(url)}//${url.host}${path}`;
}

export function acpWsUrl(agents: string): string {
  return agentsWsBase(agents).replace(/\/ws$/, '/ws/acp');
}

export function logsWsRoot(agents: string): string {
  const url = parseBase(agents)!;
  const path = trimSlashes(url.pathname).replace(/\/agents$/, '').replace(/\/api$/, '');
  return `${wsScheme(url)}//${url.host}${path}/ws`;
}

type Service = 'workspaces' | 'routines' | 'integrations' | 'runners';

/** The base of a service beside the agents API; a base already naming that service stays. */
export function serviceBase(apiBase: string | null | undefined, service: Service): string {
  const text = (apiBase ?? '').trim();
  const given = text ? parseBase(text) : null;
  if (given && trimSlashes(given.pathname).endsWith(`/${service}`)) return render(given, trimSlashes(given.pathname));
  return agentsBase(apiBase, true).replace(/\/agents$/, `/${service}`);
}

/** A page of the web console: the API host with a leading `api.` turned into `console.`. */
export function consolePage(apiBase: string | null | undefined, path: string): string {
  const url = parseBase(apiBase?.trim() ? apiBase : DEFAULT_API_BASE) ?? new URL(DEFAULT_API_BASE);
  const host = url.host.replace(/^api\./, 'console.');
  return `${url.protocol}//${host}${path}`;
}

export interface Endpoints {
  httpBase: string;
  apiBase: string;
}

export function endpointsOf(apiBaseText: string | null | undefined): Endpoints {
  const httpBase = agentsBase(apiBaseText);
  return { httpBase, apiBase: apiRoot(httpBase) };
}

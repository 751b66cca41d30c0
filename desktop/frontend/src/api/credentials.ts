// Where the credentials come from: the desktop's `acp_credentials`, or the browser's stored web token.
import { DEFAULT_API_BASE } from '../config/hosts';
import { inDesktop, invoke } from '../ipc/ipc';
import { MISSING_CREDENTIAL_TEXTS, MissingCredentialError, messageOf } from './errors';

/** An account's backend and its bearer token. */
export interface Credentials {
  api_base: string;
  token: string;
}

export const WEB_TOKEN_KEY = 'quellan_web_auth_token';
export const WEB_BASE_KEY = 'quellan_web_api_base';
export const WEB_AUTH_CLEARED = 'quellan:web-auth-cleared';

export function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // a full or refused storage only loses the preference
  }
}

function base64UrlDecode(text: string): string {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(text.length / 4) * 4, '=');
  return decodeURIComponent(Array.from(atob(b64), (c) => `%${c.charCodeAt(0).toString(16).padStart(2, '0')}`).join(''));
}

/** A JWT whose `exp` is within 60 s (or past) counts as absent; an unreadable payload does not. */
export function tokenExpired(token: string, nowMs: number): boolean {
  const parts = token.split('.');
  if (parts.length !== 3) return false;
  try {
    const payload = JSON.parse(base64UrlDecode(parts[1])) as { exp?: unknown };
    if (typeof payload?.exp !== 'number') return false;
    return payload.exp * 1000 - nowMs <= 60_000;
  } catch {
    return false;
  }
}

export function webApiBase(): string {
  return readStorage(WEB_BASE_KEY)?.trim() || DEFAULT_API_BASE;
}

export function webCredentials(nowMs = Date.now()): Credentials | null {
  const token = readStorage(WEB_TOKEN_KEY);
  if (!token || tokenExpired(token, nowMs)) return null;
  return { api_base: webApiBase(), token };
}

export function clearWebCredential(): void {
  writeStorage(WEB_TOKEN_KEY, null);
  window.dispatchEvent(new Event(WEB_AUTH_CLEARED));
}

/** The credential lookup: a fresh `acp_credentials` call in the desktop, local storage in a browser. */
export async function lookupCredentials(): Promise<Credentials> {
  if (!inDesktop()) {
    const found = webCredentials();
    if (!found) throw new MissingCredentialError('No API credential available. Run the desktop app or sign in with the web app.');
    return found;
  }
  try {
    const value = await invoke<Credentials>('acp_credentials');
    return { api_base: value.api_base, token: value.token };
  } catch (error) {
    const text = messageOf(error);
    if (MISSING_CREDENTIAL_TEXTS.includes(text)) throw new MissingCredentialError();
    throw error;
  }
}

// What the account sections of Settings share: the current account's client, external pages, and
// lenient reads of the backend's records.
import { useEffect, useState } from 'react';
import { backendClient, type BackendClient } from '../api/client';
import { APIError, messageOf } from '../api/errors';
import { invoke } from '../ipc/ipc';

export const detailOf = (e: unknown) => (e instanceof APIError ? e.detail : messageOf(e));

export function openExternal(url: string) {
  invoke('plugin:opener|open_url', { url }).catch(() => window.open(url, '_blank', 'noopener,noreferrer'));
}

/** The backend client of the current account, or the error of looking it up. */
export function useClient(): { client: BackendClient | null; error: string | null } {
  const [state, setState] = useState<{ client: BackendClient | null; error: string | null }>({ client: null, error: null });
  useEffect(() => {
    backendClient().then((client) => setState({ client, error: null }), (e) => setState({ client: null, error: messageOf(e) }));
  }, []);
  return state;
}

export type Raw = Record<string, unknown>;

export const asObj = (v: unknown): Raw => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Raw) : {});

export const asList = (v: unknown, ...keys: string[]): Raw[] => {
  if (Array.isArray(v)) return v as Raw[];
  for (const k of keys) if (Array.isArray(asObj(v)[k])) return asObj(v)[k] as Raw[];
  return [];
};

export const s = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

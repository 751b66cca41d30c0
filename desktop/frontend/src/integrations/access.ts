// The chat connector editor's logic: which fields a mode shows (and clears when switched), loading
// saved values (the secret when one exists, else the environment), and saving or removing field by
// field with the partial-update text when a write fails part-way.
import { PLATFORMS, PARTIAL_SAVE, LOAD_FAILED, checkPlatform, platformWrites, type Platform } from '../rules/chat_platforms';

export interface FieldStore {
  secretNames(): Promise<string[]>;
  secret(key: string): Promise<string | null>;
  env(): Promise<Record<string, string>>;
  setSecret(key: string, value: string): Promise<unknown>;
  deleteSecret(key: string): Promise<unknown>;
  setEnv(key: string, value: string): Promise<unknown>;
  deleteEnv(key: string): Promise<unknown>;
}

/** The fields shown for the values' modes. */
export function visibleFields(platform: Platform, values: Record<string, string>): string[] {
  const mode = (key: string) => values[key] || PLATFORMS[platform].defaults[key];
  return PLATFORMS[platform].fields.filter((f) => {
    if (f === 'SLACK_APP_TOKEN') return mode('SLACK_MODE') === 'socket';
    if (f === 'SLACK_SIGNING_SECRET') return mode('SLACK_MODE') === 'http';
    if (f.startsWith('TELEGRAM_WEBHOOK_')) return mode('TELEGRAM_MODE') === 'webhook';
    return true;
  });
}

/** A changed field; a mode change clears the fields it hides. */
export function changeField(platform: Platform, values: Record<string, string>, key: string, value: string): Record<string, string> {
  const next = { ...values, [key]: value };
  if (key !== 'SLACK_MODE' && key !== 'TELEGRAM_MODE') return next;
  const shown = visibleFields(platform, next);
  for (const f of PLATFORMS[platform].fields) if (!shown.includes(f)) delete next[f];
  return next;
}

export const isSecretField = (platform: Platform, key: string) => PLATFORMS[platform].secrets.includes(key);

export async function loadConnector(platform: Platform, store: FieldStore): Promise<Record<string, string>> {
  try {
    const [names, env] = await Promise.all([store.secretNames(), store.env()]);
    const out: Record<string, string> = {};
    for (const key of PLATFORMS[platform].fields) {
      const value = names.includes(key) ? await store.secret(key) : env[key];
      if (typeof value === 'string' && value) out[key] = value;
    }
    return out;
  } catch {
    throw new Error(LOAD_FAILED);
  }
}

const notFound = (e: unknown) => (e as { statusCode?: number })?.statusCode === 404;
/** Deleting what is not there is done already. */
const gone = (p: Promise<unknown>) => p.then(() => undefined, (e) => {
  if (!notFound(e)) throw e;
});

/** Validates, then writes field by field; a failed write throws the partial-update text. */
export async function saveConnector(platform: Platform, given: Record<string, string>, store: FieldStore): Promise<void> {
  const shown = visibleFields(platform, given);
  const values = Object.fromEntries(Object.entries(given).filter(([k]) => shown.includes(k)));
  const writes = platformWrites(platform, checkPlatform(platform, values)); // throws the validation text
  try {
    for (const key of PLATFORMS[platform].fields) {
      if (key in writes.secrets) {
        await store.setSecret(key, writes.secrets[key]);
        await gone(store.deleteEnv(key));
      } else if (key in writes.env) {
        await gone(store.deleteSecret(key));
        await store.setEnv(key, writes.env[key]);
      } else {
        await gone(store.deleteSecret(key));
        await gone(store.deleteEnv(key));
      }
    }
  } catch {
    throw new Error(PARTIAL_SAVE);
  }
}

export async function removeConnector(platform: Platform, store: FieldStore): Promise<void> {
  try {
    for (const key of PLATFORMS[platform].fields) {
      await gone(store.deleteSecret(key));
      await gone(store.deleteEnv(key));
    }
  } catch {
    throw new Error(PARTIAL_SAVE);
  }
}

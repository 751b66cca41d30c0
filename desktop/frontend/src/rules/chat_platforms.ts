// Chat-platform settings of an agent (Slack, Microsoft Teams, Telegram): the fields, which of them
// are secrets, and the checks that run before anything is saved.
export type Platform = 'slack' | 'teams' | 'telegram';

export const PLATFORMS: Record<Platform, { label: string; fields: string[]; secrets: string[]; defaults: Record<string, string> }> = {
  slack: {
    label: 'Slack', fields: ['SLACK_MODE', 'SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'SLACK_SIGNING_SECRET'],
    secrets: ['SLACK_BOT_TOKEN', 'SLACK_APP_TOKEN', 'SLACK_SIGNING_SECRET'], defaults: { SLACK_MODE: 'socket' },
  },
  teams: {
    label: 'Microsoft Teams', fields: ['TEAMS_APP_ID', 'TEAMS_APP_SECRET', 'TEAMS_TENANT_ID', 'TEAMS_TRUSTED_SERVICE_BASES'],
    secrets: ['TEAMS_APP_SECRET'], defaults: {},
  },
  telegram: {
    label: 'Telegram', fields: ['TELEGRAM_MODE', 'TELEGRAM_BOT_TOKEN', 'TELEGRAM_WEBHOOK_URL', 'TELEGRAM_WEBHOOK_SECRET'],
    secrets: ['TELEGRAM_BOT_TOKEN', 'TELEGRAM_WEBHOOK_SECRET'], defaults: { TELEGRAM_MODE: 'polling' },
  },
};

export interface PlatformValues {
  env: Record<string, string>;
  secrets: Record<string, string>;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function checkUrl(key: string, value: string, https: boolean): void {
  // eslint-disable-next-line no-control-regex
  if (/[\s\\?#\u0000-\u001f\u007f]/.test(value)) throw new Error(`${key} has an invalid URL`);
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${key} must be an absolute URL`);
  }
  if (url.username || url.password) throw new Error(`${key} has an invalid URL`);
  if (https && url.protocol !== 'https:') throw new Error(`${key} must be an absolute URL`);
}

/** The checked values split into environment and secrets; throws the first refusal's text. */
export function checkPlatform(platform: Platform, given: Record<string, string>): PlatformValues {
  const platformFields = PLATFORMS[platform];
  const values: Record<string, string> = {};
  for (const [key, raw] of Object.entries(given)) {
    if (!platformFields.fields.includes(key)) throw new Error('Unknown field for chat integration');
    if (typeof raw !== 'string' || /[\r\n\0]/.test(raw)) throw new Error(`${key} must be a single-line string`);
    const value = raw.trim();
    if (value) values[key] = value;
  }
  for (const [key, value] of Object.entries(platformFields.defaults)) values[key] ??= value;
  const required = (key: string) => {
    if (!values[key]) throw new Error(`${key} is required`);
  };
  const absent = (key: string) => {
    if (values[key]) throw new Error(`${key} does not apply to the selected mode`);
  };
  if (platform === 'slack') {
    const mode = values.SLACK_MODE;
    if (mode !== 'socket' && mode !== 'http') throw new Error('SLACK_MODE must be socket or http');
    required('SLACK_BOT_TOKEN');
    if (mode === 'socket') {
      required('SLACK_APP_TOKEN');
      absent('SLACK_SIGNING_SECRET');
    } else {
      required('SLACK_SIGNING_SECRET');
      absent('SLACK_APP_TOKEN');
    }
  } else if (platform === 'teams') {
    for (const key of platformFields.fields) required(key);
    for (const key of ['TEAMS_APP_ID', 'TEAMS_TENANT_ID']) if (!UUID.test(values[key])) throw new Error(`${key} must be a UUID`);
    const listError = 'TEAMS_TRUSTED_SERVICE_BASES must be a nonempty JSON array of URLs';
    let list: unknown;
    try {
      list = JSON.parse(values.TEAMS_TRUSTED_SERVICE_BASES);
    } catch {
      throw new Error(listError);
    }
    if (!Array.isArray(list) || !list.length || !list.every((u) => typeof u === 'string')) throw new Error(listError);
    for (const u of list as string[]) {
      checkUrl('TEAMS_TRUSTED_SERVICE_BASES', u, true);
      if (!u.endsWith('/')) throw new Error('TEAMS_TRUSTED_SERVICE_BASES URLs must end with /');
    }
    values.TEAMS_TRUSTED_SERVICE_BASES = JSON.stringify(list);
  } else {
    const mode = values.TELEGRAM_MODE;
    if (mode !== 'polling' && mode !== 'webhook') throw new Error('TELEGRAM_MODE must be polling or webhook');
    required('TELEGRAM_BOT_TOKEN');
    if (mode === 'webhook') {
      required('TELEGRAM_WEBHOOK_URL');
      checkUrl('TELEGRAM_WEBHOOK_URL', values.TELEGRAM_WEBHOOK_URL, true);
      if (!/^[A-Za-z0-9_-]{1,256}$/.test(values.TELEGRAM_WEBHOOK_SECRET ?? '')) {
        throw new Error('TELEGRAM_WEBHOOK_SECRET must contain 1–256 letters, digits, _ or -');
      }
    } else {
      absent('TELEGRAM_WEBHOOK_URL');
      absent('TELEGRAM_WEBHOOK_SECRET');
    }
  }
  const out: PlatformValues = { env: {}, secrets: {} };
  for (const [key, value] of Object.entries(values)) (platformFields.secrets.includes(key) ? out.secrets : out.env)[key] = value;
  return out;
}

/** What a save writes and deletes: each field goes to one store and is removed from the other. */
export function platformWrites(platform: Platform, values: PlatformValues) {
  const platformFields = PLATFORMS[platform];
  return {
    env: values.env,
    secrets: values.secrets,
    deleteEnv: platformFields.fields.filter((k) => !(k in values.env)),
    deleteSecrets: platformFields.fields.filter((k) => !(k in values.secrets)),
  };
}

export const PARTIAL_SAVE = 'Connector settings may be partially updated. Keep the agent stopped, load saved settings, and retry.';
export const LOAD_FAILED = 'Could not load connector settings.';

/** The extra MCP servers secret: a JSON array of objects. */
export function checkMcpServers(text: string): unknown[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error('Enter a JSON array of MCP server definitions.');
  }
  if (!Array.isArray(parsed) || !parsed.every((e) => e && typeof e === 'object' && !Array.isArray(e))) throw new Error('Enter a JSON array of MCP server objects.');
  return parsed;
}

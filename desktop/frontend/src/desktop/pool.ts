// The one conversation pool of the current account; every account change closes its sockets.
import { AcpPool } from '../api/acp_pool';
import { acpWsUrl, agentsBase } from '../api/endpoints';
import { onAccountReset } from './commands';
import { inDesktop, invoke } from '../ipc/ipc';
import type { Credentials } from '../api/credentials';

export const BROWSER_VERSION = '0.14.0';

let pool: AcpPool | null = null;
let owner = '';
let version: Promise<string> | null = null;

onAccountReset(() => {
  pool?.closeAll();
  pool = null;
  owner = '';
});

export function appVersion(): Promise<string> {
  version ??= inDesktop() ? invoke<string>('plugin:app|version').catch(() => BROWSER_VERSION) : Promise.resolve(BROWSER_VERSION);
  return version;
}

export async function conversationPool(credentials: Credentials): Promise<AcpPool> {
  const key = `${credentials.api_base}\n${credentials.token}`;
  const v = await appVersion();
  if (!pool || owner !== key) {
    pool?.closeAll();
    pool = new AcpPool({ acpUrl: acpWsUrl(agentsBase(credentials.api_base)), token: credentials.token, version: v });
    owner = key;
  }
  return pool;
}

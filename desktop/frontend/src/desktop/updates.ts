// The update check and install of the desktop build: one at a time.
import { channel, inDesktop, invoke } from '../ipc/ipc';
import { getNetworkSettings, isAutoUpdateSupported } from './commands';
import { messageOf } from '../api/errors';

export type UpdateState =
  | { status: 'checking' }
  | { status: 'manual' }
  | { status: 'unavailable' }
  | { status: 'up-to-date' }
  | { status: 'available'; version: string; notes: string; rid: unknown }
  | { status: 'downloading'; downloaded: number; total: number | null }
  | { status: 'error'; message: string };

let running = false;

export async function checkForUpdate(userAsked: boolean): Promise<UpdateState> {
  if (!inDesktop()) return { status: 'unavailable' };
  if (running) return { status: 'checking' };
  running = true;
  try {
    if (!(await isAutoUpdateSupported())) return { status: 'manual' };
    const args: Record<string, unknown> = {};
    try {
      const network = await getNetworkSettings();
      if (network.active.mode === 'custom' && network.active.proxy_url) args.proxy = network.active.proxy_url;
    } catch {
      // check without a proxy
    }
    const update = await invoke<{ version: string; body?: string; rid: unknown } | null>('plugin:updater|check', args);
    if (!update) return { status: 'up-to-date' };
    return { status: 'available', version: update.version, notes: update.body ?? '', rid: update.rid };
  } catch (error) {
    const message = messageOf(error);
    if (message.includes('plugin updater not found') || message.includes('plugin not found')) return { status: 'unavailable' };
    return userAsked ? { status: 'error', message } : { status: 'up-to-date' };
  } finally {
    running = false;
  }
}

export async function installUpdate(rid: unknown, progress: (state: UpdateState) => void): Promise<UpdateState> {
  let total: number | null = null;
  let downloaded = 0;
  const onEvent = channel((message) => {
    const m = message as { event?: string; data?: { contentLength?: number; chunkLength?: number } };
    if (m.event === 'Started') total = m.data?.contentLength ?? null;
    if (m.event === 'Progress') downloaded += m.data?.chunkLength ?? 0;
    progress({ status: 'downloading', downloaded, total });
  });
  progress({ status: 'downloading', downloaded, total });
  try {
    await invoke('plugin:updater|download_and_install', { onEvent, rid });
    await invoke('plugin:process|restart');
    return { status: 'downloading', downloaded, total };
  } catch (error) {
    return { status: 'error', message: messageOf(error) };
  }
}

/** The text of an update state, as the Updates section shows it. */
export function updateText(state: UpdateState): string {
  switch (state.status) {
    case 'checking': return 'Checking for updates…';
    case 'up-to-date': return "You're up to date.";
    case 'available': return `Quellan ${state.version} is available`;
    case 'downloading': {
      if (!state.total) return 'Downloading update…';
      return `Downloading update — ${Math.min(100, Math.round((state.downloaded / state.total) * 100))}%`;
    }
    case 'error': return `Update check failed${state.message ? `: ${state.message}` : '.'}`;
    case 'manual': return "This install can't update itself. Download the latest release to get the newest version.";
    case 'unavailable': return "Automatic updates aren't included in this build. Download the latest release to get the newest version.";
  }
}

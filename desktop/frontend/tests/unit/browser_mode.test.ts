// Without the desktop's IPC object every command gives its browser behaviour.
import { describe, expect, it } from 'vitest';
import * as commands from '../../src/desktop/commands';
import { enableLocalRunner } from '../../src/desktop/runner';
import { lookupCredentials } from '../../src/api/credentials';

describe('browser mode', () => {
  it.each([
    ['save_network_settings', () => commands.saveNetworkSettings({ mode: 'system', proxy_url: null, no_proxy: null }), 'Configure your browser or operating system proxy outside this app.'],
    ['chrome_extension_export', () => commands.chromeExtensionExport(), 'Chrome extension export requires the desktop app.'],
    ['runner_disable', () => commands.runnerDisableCommand(), 'Local runner controls require the desktop app.'],
    ['runner enable', () => enableLocalRunner({ mode: 'native' }), 'Local runner controls require the desktop app.'],
    ['mac_sharing_enable', () => commands.macSharingWrite('mac_sharing_enable', { handle: 'h' }), 'Mac sharing requires the desktop app.'],
    ['acp_credentials', () => lookupCredentials(), 'No API credential available. Run the desktop app or sign in with the web app.'],
  ])('%s refuses with its text', async (_name, call, text) => {
    await expect(call()).rejects.toThrow(text);
  });

  it.each([
    ['get_network_settings', () => commands.getNetworkSettings(), { saved: { mode: 'system', proxy_url: null, no_proxy: null }, active: { mode: 'system', proxy_url: null, no_proxy: null }, restart_required: false, error: null, supported: false }],
    ['runner_status', () => commands.runnerStatus(), { runner_id: null, supported: false, available: false, preference_enabled: false, enabled: false, state: 'unavailable', error: 'The bundled local runner requires the desktop app; it cannot run in a browser.', modes: [], mode: null, distributions: [], selected_distribution: null }],
    ['mac_sharing_status', () => commands.macSharingStatus(), { supported: false, availability: 'unavailable', requests_enabled: false, handle: null, detail: 'Mac sharing requires the desktop app.', publications: [] }],
    ['mac_sharing_requests', () => commands.macSharingRequests(), []],
    ['is_auto_update_supported', () => commands.isAutoUpdateSupported(), false],
    ['auth_status', () => commands.authStatus(), { signed_in: false, api_base: 'https://api.quellan.com' }],
  ])('%s answers its browser value', async (_name, call, value) => {
    expect(await call()).toEqual(value);
  });
});

// The local runner's enable checks against a device that offers WSL2: the chosen mode must be one
// the status lists, and WSL2 needs one of its discovered distributions; refusals come before any
// runner_prepare, and an accepted choice reaches runner_prepare and runner_enable unchanged.
import { afterEach, describe, expect, it } from 'vitest';
import { enableLocalRunner, type EnableChoice } from '../../src/desktop/runner';

const g = globalThis as { window?: unknown };
afterEach(() => {
  delete g.window;
});

const status = (extra: Record<string, unknown> = {}) => ({
  runner_id: null, supported: true, available: true, preference_enabled: false, enabled: false, state: 'stopped', error: null,
  docker_available: false, backend_connected: false, stdout_bytes: 0, stderr_bytes: 0,
  modes: ['native', 'wsl2'], mode: 'native', distributions: [{ name: 'Ubuntu', version: '2' }, { name: 'Debian', version: '2' }],
  selected_distribution: null, ...extra,
});

function desktop(current: Record<string, unknown>) {
  const calls: Array<[string, unknown]> = [];
  g.window = {
    __QUELLAN_IPC__: {
      invoke: async (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        if (cmd === 'acp_credentials') return { api_base: 'https://api.example.test', token: 'k1' };
        if (cmd === 'runner_status') return current;
        if (cmd === 'runner_prepare') return { runner_id: 'r1' };
        if (cmd === 'runner_enable') return { ...current, enabled: true, state: 'running', runner_id: 'r1' };
        throw new Error(`${cmd} is not in the test table`);
      },
      listen: async () => () => {},
    },
  };
  return calls;
}

const MODE = 'The selected runner mode is unavailable on this device.';
const DISTRIBUTION = 'Choose a discovered WSL2 distribution explicitly.';

describe('local runner enable with WSL2 offered', () => {
  it.each([
    ['WSL2 without a distribution', status(), { mode: 'wsl2' }, DISTRIBUTION],
    ['WSL2 with a distribution the device did not list', status(), { mode: 'wsl2', distribution: 'Fedora' }, DISTRIBUTION],
    ['WSL2 on a device that offers native only', status({ modes: ['native'], distributions: [] }), { mode: 'wsl2', distribution: 'Ubuntu' }, MODE],
    ['native on a device that offers WSL2 only', status({ modes: ['wsl2'], mode: 'wsl2' }), { mode: 'native' }, MODE],
  ] as Array<[string, Record<string, unknown>, EnableChoice, string]>)('%s is refused before runner_prepare', async (_name, current, choice, text) => {
    const calls = desktop(current);
    await expect(enableLocalRunner(choice)).rejects.toThrow(text);
    expect(calls.map(([cmd]) => cmd).filter((cmd) => cmd.startsWith('runner_'))).toEqual(['runner_status']);
  });

  it.each([
    ['a listed WSL2 distribution', { mode: 'wsl2', distribution: 'Debian' }, { mode: 'wsl2', distribution: 'Debian' }],
    ['native beside WSL2', { mode: 'native' }, { mode: 'native' }],
  ] as Array<[string, EnableChoice, Record<string, unknown>]>)('%s is prepared and enabled as chosen', async (_name, choice, args) => {
    const calls = desktop(status());
    const result = await enableLocalRunner(choice);
    expect(result.registration.runner_id).toBe('r1');
    expect(calls.filter(([cmd]) => cmd === 'runner_prepare')).toEqual([['runner_prepare', args]]);
    const [, enable] = calls.find(([cmd]) => cmd === 'runner_enable')!;
    expect(enable).toEqual({ ...args, controlUrl: expect.stringMatching(/\/runners\?token=k1$/) });
  });
});

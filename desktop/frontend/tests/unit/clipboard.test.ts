// Copy and paste: the desktop shell's clipboard plugin inside the desktop app, the web clipboard in
// a browser; the bridge is never asked outside the desktop.
import { afterEach, describe, expect, it } from 'vitest';
import { readClipboard, writeClipboard } from '../../src/desktop/clipboard';

const g = globalThis as { window?: unknown; navigator?: unknown };
const realNavigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');

afterEach(() => {
  delete g.window;
  if (realNavigator) Object.defineProperty(globalThis, 'navigator', realNavigator);
});

function world(desktop: boolean) {
  const calls: unknown[] = [];
  const web: string[] = [];
  g.window = desktop ? {
    __QUELLAN_IPC__: {
      invoke: async (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return cmd.endsWith('read_text') ? 'from the desktop' : null;
      },
      listen: async () => () => {},
    },
  } : {};
  Object.defineProperty(globalThis, 'navigator', {
    configurable: true,
    value: { clipboard: { writeText: async (t: string) => void web.push(t), readText: async () => 'from the web' }, userAgent: 'x', platform: 'Linux' },
  });
  return { calls, web };
}

describe('clipboard', () => {
  it.each([
    [true, [['plugin:clipboard-manager|write_text', { text: '/home/u/Downloads/Quellan Selected Tab' }], ['plugin:clipboard-manager|read_text', {}]], [], 'from the desktop'],
    [false, [], ['/home/u/Downloads/Quellan Selected Tab'], 'from the web'],
  ] as Array<[boolean, unknown[], string[], string]>)('in the desktop: %s', async (desktop, ipc, web, read) => {
    const w = world(desktop);
    await writeClipboard('/home/u/Downloads/Quellan Selected Tab');
    expect(await readClipboard()).toBe(read);
    expect(w.calls).toEqual(ipc);
    expect(w.web).toEqual(web);
  });
});

// The clipboard for copy buttons and paste: the desktop shell's clipboard plugin in the desktop
// app, the web clipboard in a browser.
import { inDesktop, invoke } from '../ipc/ipc';

export async function writeClipboard(text: string): Promise<void> {
  if (inDesktop()) {
    await invoke('plugin:clipboard-manager|write_text', { text });
    return;
  }
  if (!navigator.clipboard?.writeText) throw new Error('The clipboard is not available here.');
  await navigator.clipboard.writeText(text);
}

export async function readClipboard(): Promise<string> {
  if (inDesktop()) {
    const text = await invoke<unknown>('plugin:clipboard-manager|read_text');
    return typeof text === 'string' ? text : '';
  }
  if (!navigator.clipboard?.readText) throw new Error('The clipboard is not available here.');
  return navigator.clipboard.readText();
}

// Copying text for the copy buttons: the desktop's clipboard in the desktop app, the web one in a browser.
import { writeClipboard } from '../desktop/clipboard';

export async function copyText(text: string): Promise<void> {
  await writeClipboard(text);
}

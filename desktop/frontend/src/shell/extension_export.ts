// Settings → Browser's export of the bundled Chrome extension: one export at a time, its result or
// its failure's text.
import { chromeExtensionExport } from '../desktop/commands';
import { messageOf } from '../api/errors';

export const EXPORT_TEXT = {
  name: 'Quellan Selected Tab',
  tagline: 'Included with this app · Host transport unavailable',
  blurb: 'Export the bundled extension for one explicitly approved Chrome tab. No download, build, or native host setup is needed.',
  export: 'Export Chrome extension',
  exporting: 'Exporting…',
  again: 'Export again',
  browserOnly: 'Export is available in the desktop app.',
  copy: 'Copy export path',
  store: 'Chrome Web Store distribution is separate. Export does not submit the extension or enable the unavailable host transport.',
  failed: 'Could not export the Chrome extension.',
} as const;

export const exportedText = (files: number) => `Exported ${files} files to`;

export interface Exported {
  directory: string;
  files: number;
}

let running: Promise<Exported> | null = null;

/** Runs the export unless one runs already (its result is then shared); a failure carries the text to show. */
export function exportExtension(run: () => Promise<Exported> = chromeExtensionExport): Promise<Exported> {
  running ??= run().then(
    (r) => ({ directory: String(r?.directory ?? ''), files: Number(r?.files ?? 0) }),
    (e) => {
      throw new Error(messageOf(e) || EXPORT_TEXT.failed);
    },
  ).finally(() => {
    running = null;
  });
  return running;
}

/** The button: "Exporting…" while running, "Export again" once an export succeeded. */
export const buttonText = (busy: boolean, succeeded: boolean) => (busy ? EXPORT_TEXT.exporting : succeeded ? EXPORT_TEXT.again : EXPORT_TEXT.export);

// Settings → Browser's export: one at a time, its failure's text, and the button's words.
import { describe, expect, it } from 'vitest';
import { EXPORT_TEXT, buttonText, exportExtension, exportedText } from '../../src/shell/extension_export';

describe('extension export', () => {
  it('a second press while one runs shares it; the next press runs again', async () => {
    let runs = 0;
    let finish: (v: { directory: string; files: number }) => void = () => {};
    const run = () => {
      runs++;
      return new Promise<{ directory: string; files: number }>((r) => (finish = r));
    };
    const a = exportExtension(run);
    const b = exportExtension(run);
    finish({ directory: '/home/u/Downloads/Quellan Selected Tab', files: 8 });
    expect(await a).toEqual(await b);
    expect(runs).toBe(1);
    const c = exportExtension(run);
    finish({ directory: '/d', files: 8 });
    await c;
    expect(runs).toBe(2);
  });

  it.each([
    ['Chrome extension export would overwrite manifest.json. Move the existing directory aside or choose another export location.',
      'Chrome extension export would overwrite manifest.json. Move the existing directory aside or choose another export location.'],
    ['', EXPORT_TEXT.failed],
    [{ message: '' }, EXPORT_TEXT.failed],
  ] as Array<[unknown, string]>)('a failure %j reads %s', async (error, text) => {
    await expect(exportExtension(() => Promise.reject(error))).rejects.toThrow(text);
  });

  it.each([[true, false, 'Exporting…'], [false, false, 'Export Chrome extension'], [false, true, 'Export again'], [true, true, 'Exporting…']])(
    'busy %s, succeeded %s: %s', (busy, ok, text) => expect(buttonText(busy, ok)).toBe(text));

  it('names the files', () => expect(exportedText(8)).toBe('Exported 8 files to'));
});

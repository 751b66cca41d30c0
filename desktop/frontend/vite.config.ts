// Build of the single-page frontend; the desktop embeds the output folder (QUELLAN_FRONTEND_OUT).
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The page's icons, drawn from the application icon's SVG (rsvg-convert renders the PNGs).
const ICON_SVG = fileURLToPath(new URL('../icons/quellan-desktop.svg', import.meta.url));
const iconPng = (size: number) => execFileSync('rsvg-convert', ['--width', String(size), '--height', String(size), '--format', 'png', ICON_SVG]);

/** An .ico holding PNG images (each entry: width, height, 0 colours, 1 plane, 32 bits, size, offset). */
export function icoOf(images: Array<{ size: number; png: Buffer }>): Buffer {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.png)]);
}

function appIcons(): Plugin {
  return {
    name: 'app-icons',
    apply: 'build',
    generateBundle() {
      const emit = (fileName: string, source: Uint8Array | string) => this.emitFile({ type: 'asset', fileName, source });
      emit('favicon.svg', readFileSync(ICON_SVG));
      emit('favicon.ico', icoOf([16, 32, 48].map((size) => ({ size, png: iconPng(size) }))));
      emit('favicon-16x16.png', iconPng(16));
      emit('favicon-32x32.png', iconPng(32));
      emit('apple-touch-icon.png', iconPng(180));
    },
  };
}

export default defineConfig({
  plugins: [
    react(),
    appIcons(),
    // The desktop serves the page from its own scheme, where a CORS-mode module fetch fails.
    { name: 'no-crossorigin', transformIndexHtml: { order: 'post', handler: (html: string) => html.replace(/ crossorigin/g, '') } },
  ],
  build: {
    outDir: process.env.QUELLAN_FRONTEND_OUT ?? 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    reportCompressedSize: false,
    // The sign-in screen's code is the entry; the workspace, Settings, the terminal and Markdown are
    // chunks fetched when first asked for (the desktop's asset scheme is CORS-enabled, so module
    // fetches of its own files pass).
    chunkSizeWarningLimit: 1700,
    // One stylesheet, fetched with the entry: the chunks' few rules do not pay for a fetch each.
    cssCodeSplit: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // Generous limits: the suite also runs on a loaded two-core machine.
    testTimeout: 60_000,
    expect: { poll: { timeout: 20_000 } },
  },
});

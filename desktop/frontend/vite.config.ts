// Build of the single-page frontend; the desktop embeds the output folder (QUELLAN_FRONTEND_OUT).
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [
    react(),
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

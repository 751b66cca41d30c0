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
    // One bundle on purpose (the desktop's scheme refuses module fetches); the terminal and the
    // design system's kits make it large.
    chunkSizeWarningLimit: 1700,
    // A dynamic import stays in the one bundle, evaluated only when first asked for.
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // Generous limits: the suite also runs on a loaded two-core machine.
    testTimeout: 60_000,
    expect: { poll: { timeout: 20_000 } },
  },
});

/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { availableParallelism } from 'node:os';
import { fileURLToPath, URL } from 'node:url';
import { APPEARANCE_BOOTSTRAP_SCRIPT } from './src/store/settings.ts';
import { THEME_BOOTSTRAP_SCRIPT } from './src/theme/themeBootstrap.ts';

// The two scripts that must run before the first paint are written into the document itself.
const bootstrapScripts = {
  name: 'quarvelline-bootstrap-scripts',
  transformIndexHtml: (html: string) => html.replace('%APPEARANCE_BOOTSTRAP%', APPEARANCE_BOOTSTRAP_SCRIPT + THEME_BOOTSTRAP_SCRIPT),
};

// The export in dist/ is what the desktop shell embeds: one document and hashed assets, no
// inline scripts besides the appearance bootstrap (whose hash the shell puts in its policy).
export default defineConfig({
  plugins: [react(), tailwindcss(), bootstrapScripts],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  server: { port: 3000, strictPort: true, host: 'localhost' },
  preview: { port: 3000, strictPort: true, host: 'localhost' },
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false, chunkSizeWarningLimit: 2048 },
  test: {
    environment: 'jsdom',
    setupFiles: ['./test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    globals: true,
    // One worker per core the run may use: the default leaves one core to the main process, which
    // does little here, so on a two-core machine the files ran one at a time.
    maxWorkers: availableParallelism(),
    // A bound for a test that hangs, not a speed target: a long walk through the pages takes
    // seconds on a loaded machine.
    testTimeout: 30_000,
  },
});

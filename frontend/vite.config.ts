import { defineConfig } from 'vitest/config';
import { readConfig, resolveSettings } from './manifest/resolve.mjs';

const config = readConfig();
const settings = resolveSettings(config);

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  define: {
    __TV_VERSION__: JSON.stringify(config.version),
    __TV_SERVICE_ORIGIN__: JSON.stringify(settings.serviceOrigin),
    __TV_TOKEN_PREFIX__: JSON.stringify(settings.desktopTokenPrefix),
    // The page's error-reporting address, fixed when the page is built.
    __TV_SENTRY_DSN__: JSON.stringify(process.env.VITE_SENTRY_DSN ?? ''),
  },
  server: { host: 'localhost', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Everything is served from the application's own origin as files: the
    // policy admits no data: fonts.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    globals: true,
  },
});

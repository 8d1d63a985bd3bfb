import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { readConfig, resolveSettings } from './manifest/resolve.mjs';

const config = readConfig();
const settings = resolveSettings(config);

// The Latin files of the faces the first screen uses (DM Sans 400 and 500,
// Hedvig Letters Serif 400) are asked for by the document itself, at the same
// time as the script, instead of after the style sheet has been applied; the
// other faces and subsets load when a screen needs them.
const preloadFonts: Plugin = {
  name: 'tv-preload-fonts',
  transformIndexHtml: {
    order: 'post',
    handler: (_html, ctx) =>
      Object.keys(ctx.bundle ?? {})
        .filter((f) => /\/(dm-sans-latin-(400|500)|hedvig-letters-serif-latin-400)-normal-[^/]*\.woff2$/.test(f))
        .sort()
        .map((f) => ({
          tag: 'link',
          attrs: { rel: 'preload', as: 'font', type: 'font/woff2', href: `/${f}`, crossorigin: '' },
          injectTo: 'head' as const,
        })),
  },
};

export default defineConfig({
  plugins: [preloadFonts],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  define: {
    __TV_VERSION__: JSON.stringify(config.version),
    __TV_SERVICE_ORIGIN__: JSON.stringify(settings.serviceOrigin),
    __TV_TOKEN_PREFIX__: JSON.stringify(settings.desktopTokenPrefix),
    __TV_PAYMENT_PUBLISHABLE_KEY__: JSON.stringify(settings.payment.publishableKey),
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

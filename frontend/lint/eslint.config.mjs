// Lint rules for the page's sources and unit tests, run by tests/suites/frontend
// (from frontend/: lint/node_modules/.bin/eslint -c lint/eslint.config.mjs src tests/unit).
// The linter has its own folder and packages: typescript-eslint parses with the
// TypeScript compiler's JavaScript interface, which the page's own compiler
// (TypeScript 7) no longer has, so this folder keeps a TypeScript 6 for it.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { basePath: '..' },
  {
    files: ['src/**/*.{ts,tsx}', 'tests/unit/**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      // The page's hooks come from preact/hooks and follow the same rules.
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },
);

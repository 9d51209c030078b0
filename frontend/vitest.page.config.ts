import { defineConfig } from 'vitest/config';

// Page tests drive the built bundle in headless chromium; one browser at a time keeps the
// shared machine calm.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
  },
});

import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    dir: '..',
    include: ['bench/frontend/*.bench.ts'],
    environment: 'node',
    testTimeout: 120000,
    hookTimeout: 30000,
    fileParallelism: false,
  },
  server: { fs: { allow: ['..'] } },
});

import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The SQL parser loads its WebAssembly glue through an import the bundler is told to ignore;
// letting the bundler see it puts the glue into the build beside the .wasm asset.
function bundleSqlParserGlue(): Plugin {
  return {
    name: 'qm-bundle-sqlparser-glue',
    transform(code, id) {
      if (!id.includes('sqlparser-ts/dist/index.mjs')) return null;
      return code.replace(/\/\*\s*@vite-ignore\s*\*\/\s*("\.\.\/wasm\/sqlparser_rs_wasm\.js")/, '$1');
    },
  };
}

export default defineConfig({
  plugins: [react(), bundleSqlParserGlue()],
  base: '/',
  build: { outDir: process.env.QM_FRONTEND_OUT ?? 'dist', emptyOutDir: true, chunkSizeWarningLimit: 4000 },
  optimizeDeps: { exclude: ['@guanmingchiu/sqlparser-ts'] },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // The filter checks parse every built-in query several times: seconds of CPU, more on a
    // loaded machine than vitest's 5 s default allows a test.
    testTimeout: 60000,
  },
});

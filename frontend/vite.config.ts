import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: { outDir: process.env.QM_FRONTEND_OUT ?? 'dist', emptyOutDir: true, chunkSizeWarningLimit: 4000 },
  optimizeDeps: { exclude: ['@guanmingchiu/sqlparser-ts'] },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});

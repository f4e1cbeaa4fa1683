import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served from the binary's embedded file table: one script, one
// stylesheet, the fonts and the background as files of their own.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: process.env.RUX_FRONTEND_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    // Each file in a VM context of a worker thread that lives across files:
    // half the time and processor of a fresh worker per file.
    pool: 'vmThreads',
    // A busy two-core machine runs a screen test many times slower than a
    // desktop does; the waits inside the tests are bounded on their own.
    testTimeout: 60000,
    hookTimeout: 60000,
    // Ending the worker threads after the last file waits as long: on such a
    // machine the default 10 s failed a run whose every test had passed.
    teardownTimeout: 60000,
  },
})

import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// How many times its own bounds a test waits on a machine slower than a busy
// two-core one: RUX_TEST_PATIENCE, as for the C++ tests (1 to 100, else 1).
const patienceSetting = Number(process.env.RUX_TEST_PATIENCE)
const patience = patienceSetting >= 1 && patienceSetting <= 100 ? patienceSetting : 1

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
    // desktop does (the first test of a screen file, which draws the kit's
    // components for the first time, took over 20 s at a load of 60 on
    // eight cores); the waits inside the tests are bounded on their own. A
    // file sets no shorter bound of its own.
    testTimeout: 120000 * patience,
    hookTimeout: 120000 * patience,
    // Ending the worker threads after the last file waits as long: on such a
    // machine the default 10 s failed a run whose every test had passed.
    teardownTimeout: 120000 * patience,
  },
})

import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { ocrAssets } from './scripts/ocr-assets.mjs'
import { libraryStyles } from './scripts/library-styles.mjs'
import { precompiledMessages } from './scripts/messages.mjs'

const root = fileURLToPath(new URL('.', import.meta.url))

export default defineConfig({
  plugins: [vue(), libraryStyles({ root }), ocrAssets({ root }), precompiledMessages({ root })],
  build: {
    // The tree is embedded into the executable: no source maps, no size warnings for the one bundle.
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    outDir: process.env.KYV_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    rollupOptions: {
      output: {
        // The generated ProService module ships as an asset of its own beside the main bundle.
        manualChunks: (id) => (id.endsWith('/src/bindings/proService.js') ? 'proService' : undefined),
      },
    },
  },
  test: {
    include: ['test/**/*.test.js'],
    environment: 'jsdom',
    setupFiles: ['test/session.js'],
    // The randomised store checks take seconds alone; ctest runs this beside browser tests.
    testTimeout: 30000,
  },
})

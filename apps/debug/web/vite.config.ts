import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The built page is embedded in the program and served from nuvex://localhost/, so every
// reference stays absolute from the origin root and nothing is inlined as script.
export default defineConfig({
  plugins: [vue()],
  clearScreen: false,
  server: { port: 1424, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // A data: URL would need a looser content policy; keep every asset a file of its own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['test/unit/**/*.test.ts'],
  },
})

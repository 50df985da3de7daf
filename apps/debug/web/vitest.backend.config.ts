import { defineConfig } from 'vitest/config'

// Page logic checked against the real backend through nuvex-debug-headless (NUVEX_DEBUG_HEADLESS).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/backend/**/*.test.ts'],
    testTimeout: 60_000,
  },
})

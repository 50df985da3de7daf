import { defineConfig } from 'vitest/config'
import { HANG_BOUND_MS } from './test/hangBound.mjs'

// Page logic checked against the real backend through nuvex-debug-headless (NUVEX_DEBUG_HEADLESS).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/backend/**/*.test.ts'],
    // Only a hang ends a test or a hook: a slow machine never decides a result.
    testTimeout: HANG_BOUND_MS,
    hookTimeout: HANG_BOUND_MS,
    expect: { poll: { timeout: HANG_BOUND_MS } },
  },
})

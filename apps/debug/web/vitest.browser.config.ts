import { defineConfig } from 'vitest/config'
import { HANG_BOUND_MS } from './test/hangBound.mjs'

// The built page in Debian's chromium (see test/browser/support). Each file gets its own browser.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/browser/**/*.test.ts'],
    globalSetup: ['test/browser/support/buildPage.ts'],
    // Only a hang ends a test, a hook or a poll (expect.poll gives up after 1 s by default, far
    // too soon on a loaded machine): a slow machine never decides a result.
    testTimeout: HANG_BOUND_MS,
    hookTimeout: HANG_BOUND_MS,
    expect: { poll: { timeout: HANG_BOUND_MS } },
    maxWorkers: 2,
    minWorkers: 1,
  },
})

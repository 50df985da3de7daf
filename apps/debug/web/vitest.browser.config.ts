import { defineConfig } from 'vitest/config'

// The built page in Debian's chromium (see test/browser/support). Each file gets its own browser.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/browser/**/*.test.ts'],
    globalSetup: ['test/browser/support/buildPage.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    maxWorkers: 2,
    minWorkers: 1,
  },
})

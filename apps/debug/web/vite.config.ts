import { readFileSync } from 'node:fs'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { HANG_BOUND_MS } from './test/hangBound.mjs'

// The program's version is the top CMake project's; its build hands it over as NUVEX_VERSION.
// package.json carries a version too (npm wants one): refuse to build a page whose differs.
const packageVersion: string = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version
const programVersion = process.env.NUVEX_VERSION
if (programVersion !== undefined && programVersion !== packageVersion) {
  throw new Error(
    `package.json has version ${packageVersion} but the program is ${programVersion}: set the same version in both`,
  )
}

// The built page is embedded in the program and served from nuvex://localhost/, so every
// reference stays absolute from the origin root and nothing is inlined as script.
// Every component is a <script setup>: Vue's support for the options API is left out of the
// script the page starts with.
export default defineConfig({
  plugins: [vue({ features: { optionsAPI: false } })],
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
    setupFiles: ['test/unit/failOnVueWarning.ts'],
    // Each file still runs in a fresh context with its own modules, but in a worker process kept
    // for the next file: a process and a DOM environment per file cost far more than the tests.
    // Files of one worker run one after another, so a test that sets process.env.TZ and restores
    // it touches no other file.
    pool: 'vmForks',
    // Only a hang ends a test or a hook: a slow machine never decides a result.
    testTimeout: HANG_BOUND_MS,
    hookTimeout: HANG_BOUND_MS,
    expect: { poll: { timeout: HANG_BOUND_MS } },
  },
})

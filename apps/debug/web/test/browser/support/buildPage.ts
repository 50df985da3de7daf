// Builds the page once for every browser test file, into a scratch folder.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import type { TestProject } from 'vitest/node'

declare module 'vitest' {
  export interface ProvidedContext {
    pageDist: string
  }
}

export default async function setup(project: TestProject) {
  const root = fileURLToPath(new URL('../../..', import.meta.url))
  const outDir = mkdtempSync(join(tmpdir(), 'nuvex-page-'))
  await build({ root, logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  project.provide('pageDist', outDir)
  return () => rmSync(outDir, { recursive: true, force: true })
}

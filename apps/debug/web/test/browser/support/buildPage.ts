// The built page for every browser test file. The CMake build has built it already and hands it
// over (NUVEX_PAGE_DIST, complete once NUVEX_PAGE_STAMP is written); run by hand, or when that
// build is missing or unfinished, the page is built here, into a scratch folder.
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs'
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

/** Whether `dist` holds a finished build: the stamp is written after its last file. */
function finished(dist: string, stamp: string): boolean {
  let stampTime: number
  try {
    stampTime = statSync(stamp).mtimeMs
    statSync(join(dist, 'index.html'))
  } catch {
    return false
  }
  const files = readdirSync(dist, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile())
  return files.every((entry) => statSync(join(entry.parentPath, entry.name)).mtimeMs <= stampTime)
}

export default async function setup(project: TestProject) {
  const { NUVEX_PAGE_DIST: dist, NUVEX_PAGE_STAMP: stamp } = process.env
  if (dist && stamp && finished(dist, stamp)) {
    project.provide('pageDist', dist)
    return
  }
  if (dist) console.warn(`${dist} is not a finished build of the page (${stamp}): building it again`)
  const root = fileURLToPath(new URL('../../..', import.meta.url))
  const outDir = mkdtempSync(join(tmpdir(), 'nuvex-page-'))
  await build({ root, logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  project.provide('pageDist', outDir)
  return () => rmSync(outDir, { recursive: true, force: true })
}

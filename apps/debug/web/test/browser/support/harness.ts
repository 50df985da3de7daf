// Serves the built page over loopback HTTP and opens it in Debian's chromium through
// playwright-core (never a downloaded browser), with the fake shell installed first.
import { createReadStream, existsSync, statSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { inject, onTestFinished } from 'vitest'
import { HANG_BOUND_MS } from '../../hangBound.mjs'
import { fakeShellScript, type Answer, type FakeShellOptions } from './fakeShell'

// The headless shell draws the same page for far less CPU time than the full browser.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell'
export const CHROMIUM =
  process.env.NUVEX_CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium')

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

function serve(root: string): Promise<Server> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://localhost').pathname
    const file = normalize(join(root, path === '/' ? 'index.html' : path))
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end('not found')
      return
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
    createReadStream(file).pipe(response)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

/** What a case's page starts with: the fake's answers, local storage, and the window's size. */
export type OpenOptions = FakeShellOptions & {
  storage?: Record<string, string>
  /** 1280 x 800 (the window's opening size) unless given. */
  viewport?: { width: number; height: number }
}

/** One browser and one page server for a test file. */
export interface Harness {
  /** A fresh context (empty storage) with the page open and the fake installed; closed when the case ends. */
  open(options?: OpenOptions): Promise<ShellPage>
  close(): Promise<void>
}

/** The page of one case, with access to the fake shell inside it. */
export interface ShellPage {
  page: Page
  context: BrowserContext
  /** Commands the page called, in order, with their arguments. */
  calls(cmd?: string): Promise<{ cmd: string; args: Record<string, unknown> }[]>
  /** Shell services the page called (dialogs, version, window close), in order. */
  serviceCalls(): Promise<{ name: string; args: Record<string, unknown> }[]>
  emit(event: string, payload: unknown): Promise<void>
  answer(cmd: string, answer: Answer): Promise<void>
  /** Answers the oldest call of `cmd` held by a { hold: true } answer. */
  release(cmd: string, answer: Answer): Promise<void>
}

export async function startHarness(): Promise<Harness> {
  const server = await serve(inject('pageDist'))
  const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`
  // launch() starts chromium with a fresh profile folder of its own, removed at close.
  // Playwright's own time-outs (30 s for a launch, an action or a wait) would decide a result on a
  // slow machine: only the shared hang bound ends one.
  const browser: Browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: HANG_BOUND_MS,
  })
  const contexts: BrowserContext[] = []

  async function open(options: OpenOptions = {}): Promise<ShellPage> {
    const context = await browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 800 } })
    context.setDefaultTimeout(HANG_BOUND_MS)
    contexts.push(context)
    // A page left open after its case keeps drawing and running its timers beside every later
    // case of the file: the case's pages close when it ends.
    onTestFinished(() => context.close())
    if (options.storage) {
      await context.addInitScript((entries: Record<string, string>) => {
        // Only before the first load of this context, so a reload sees what the page stored.
        if (sessionStorage.getItem('__seeded')) return
        sessionStorage.setItem('__seeded', '1')
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value)
      }, options.storage)
    }
    await context.addInitScript(fakeShellScript(options))
    const page = await context.newPage()
    page.on('pageerror', (error) => console.error('page error:', error))
    await page.goto(base)
    await page.waitForSelector('[data-test="sidebar"]')
    return {
      page,
      context,
      calls: (cmd) =>
        page.evaluate(
          (name) =>
            (
              window as unknown as { __fake: { calls: { cmd: string; args: Record<string, unknown> }[] } }
            ).__fake.calls.filter((c) => !name || c.cmd === name),
          cmd,
        ),
      serviceCalls: () =>
        page.evaluate(
          () =>
            (window as unknown as { __fake: { serviceCalls: { name: string; args: Record<string, unknown> }[] } })
              .__fake.serviceCalls,
        ),
      emit: (event, payload) =>
        page.evaluate(
          ([e, p]) => (window as unknown as { __fake: { emit(e: unknown, p: unknown): void } }).__fake.emit(e, p),
          [event, payload] as const,
        ),
      answer: (cmd, answer) =>
        page.evaluate(
          ([c, a]) => {
            ;(window as unknown as { __fake: { answers: Record<string, unknown> } }).__fake.answers[c as string] = a
          },
          [cmd, answer] as const,
        ),
      release: (cmd, answer) =>
        page.evaluate(
          ([c, a]) => (window as unknown as { __fake: { release(c: unknown, a: unknown): void } }).__fake.release(c, a),
          [cmd, answer] as const,
        ),
    }
  }

  async function close() {
    for (const context of contexts) await context.close().catch(() => {})
    await browser.close()
    await new Promise((resolve) => server.close(resolve))
  }

  return { open, close }
}

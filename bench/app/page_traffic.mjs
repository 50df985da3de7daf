// @ts-check
// The page alone in Debian's chromium, with a stand-in shell, absorbing received traffic.
//   node page_traffic.mjs [--messages 100000] [--batch 64] [--min-bytes 16] [--max-bytes 1024]
//                         [--chromium /usr/bin/chromium]
// The page is built once (Vite, from apps/debug/web) and served over loopback HTTP. Per case
// (hex or ASCII view, paused or not) a fresh page with one open UDP channel selected gets
// `messages` received frames in debug:rx batches of `batch` frames of 16 to 1024 bytes (or as given),
// as Uint8Arrays, one batch per task (as the window's events arrive), as fast as the page takes
// them. Prints the messages absorbed per second, the longest gap between animation frames and
// the JS heap (after a full collection) at 5 000 and at `messages` messages. Never fails on a figure.
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

import { listenOnLoopback, option } from '../../apps/debug/shell/tests/webdriver.mjs'

const messages = Number(option('messages', '100000'))
const batch = Number(option('batch', '64'))
const minBytes = Number(option('min-bytes', '16'))
const maxBytes = Number(option('max-bytes', '1024'))
const chromiumPath = option('chromium', '/usr/bin/chromium')

const web = fileURLToPath(new URL('../../apps/debug/web/', import.meta.url))
const requireWeb = createRequire(join(web, 'package.json'))
const { chromium } = requireWeb('playwright-core')
const { build } = await import(requireWeb.resolve('vite'))

const dist = mkdtempSync(join(tmpdir(), 'nuvex-bench-page-'))
await build({ root: web, logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } })

/** @type {Record<string, string>} */
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' }
const server = createServer((request, response) => {
  const path = new URL(request.url ?? '/', 'http://localhost').pathname
  const file = normalize(join(dist, path === '/' ? 'index.html' : path))
  if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) return response.writeHead(404).end()
  response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
  createReadStream(file).pipe(response)
})
const base = `http://127.0.0.1:${await listenOnLoopback(server)}/`

/** @typedef {(payload: unknown) => void} Handler */

// The stand-in shell: commands answer null, version 0.1.9; events come from window.__emit.
function installShell() {
  /** @type {Map<string, Handler[]>} */
  const listeners = new Map()
  Object.defineProperty(window, '__NUVEX__', {
    value: Object.freeze({
      invoke: async () => null,
      /** @param {string} name */
      service: async (name) => (name === 'app.version' ? '0.1.9' : null),
      /** @param {string} event @param {Handler} handler */
      listen(event, handler) {
        listeners.set(event, [...(listeners.get(event) ?? []), handler])
        return () =>
          listeners.set(
            event,
            (listeners.get(event) ?? []).filter((h) => h !== handler),
          )
      },
    }),
  })
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) handler(payload)
  }
}

// Runs in the page: feeds the batches one per task and watches the animation frames.
/** @param {{ total: number, perBatch: number, heapAt: number, minBytes: number, maxBytes: number }} options */
function feed({ total, perBatch, heapAt, minBytes, maxBytes }) {
  return new Promise((resolve) => {
    let sent = 0
    let last = performance.now()
    let longest = 0
    /** @type {number | null} */
    let heapSmall = null
    let watching = true
    const frame = () => {
      const now = performance.now()
      longest = Math.max(longest, now - last)
      last = now
      if (watching) requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
    const heap = () => {
      window.gc?.()
      return performance.memory?.usedJSHeapSize ?? 0
    }
    const channel = new MessageChannel()
    const started = performance.now()
    let seed = 1
    const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff
    channel.port1.onmessage = () => {
      const n = Math.min(perBatch, total - sent)
      const frames = []
      for (let i = 0; i < n; i++) {
        const bytes = new Uint8Array(minBytes + Math.floor(random() * (maxBytes - minBytes + 1)))
        for (let k = 0; k < bytes.length; k += 7) bytes[k] = k & 255
        frames.push({ atMs: Date.now(), peer: '127.0.0.1:5000', bytes })
      }
      window.__emit('debug:rx', { channelId: 1, frames })
      sent += n
      if (heapSmall === null && sent >= heapAt) heapSmall = heap()
      if (sent < total) {
        channel.port2.postMessage(0)
        return
      }
      // Absorbed once the last batch is drawn.
      requestAnimationFrame(() => {
        const elapsed = performance.now() - started
        watching = false
        const heapLarge = heap()
        setTimeout(() => resolve({ elapsed, longest, heapSmall, heapLarge, heapLater: heap() }), 1000)
      })
    }
    channel.port2.postMessage(0)
  })
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
})
/** @param {number} bytes */
const mib = (bytes) => (bytes / 1048576).toFixed(1)
console.log(`${messages} messages in batches of ${batch} (${minBytes}-${maxBytes} bytes each), one batch per task`)
console.log('view           msgs/s    longest frame gap   heap at 5000   heap at end   ratio')
try {
  for (const mode of ['hex', 'ascii']) {
    for (const paused of [false, true]) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
      await context.addInitScript(
        /** @param {[string]} args */
        ([channels]) => {
          if (!localStorage.getItem('debug-channels')) localStorage.setItem('debug-channels', channels)
        },
        [JSON.stringify([{ id: 1, name: 'Flood', type: 'udp' }])],
      )
      await context.addInitScript(installShell)
      const page = await context.newPage()
      await page.goto(base)
      await page.waitForSelector('[data-test="rx-pane"]')
      await page.evaluate(() => window.__emit('debug:state', { channelId: 1, state: 'open' }))
      if (mode === 'ascii') await page.click('[data-test="rx-ascii"]')
      if (paused) await page.click('[data-test="rx-pause"]')
      const r = await page.evaluate(feed, { total: messages, perBatch: batch, heapAt: 5000, minBytes, maxBytes })
      const rate = Math.round(messages / (r.elapsed / 1000))
      const label = `${mode}${paused ? ', paused' : ''}`.padEnd(14)
      console.log(
        `${label} ${String(rate).padStart(7)}   ${r.longest.toFixed(1).padStart(8)} ms         ` +
          `${mib(r.heapSmall).padStart(6)} MiB   ${mib(r.heapLarge).padStart(6)} MiB   ${(r.heapLarge / r.heapSmall).toFixed(2)}  later ${mib(r.heapLater)}`,
      )
      await context.close()
    }
  }
} finally {
  await browser.close()
  server.close()
  rmSync(dist, { recursive: true, force: true })
}

// @ts-check
// The update panel in the real window against a release site on loopback HTTP, which the program
// is pointed at with --automation-update-site: up to date, a new version with its note, a download
// with its progress and verified file, showing that file in the file manager, and a digest that
// does not match.
//   node window_update_test.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
// Run it under a display server, e.g. xvfb-run -a.
import { createHash } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { homedir } from 'node:os'
import { join } from 'node:path'

import { assertEqual, copyProgram, listenOnLoopback, openSession, testRun, waitFor } from './webdriver.mjs'

const { folder: appFolder, binary: program } = copyProgram('nuvex-window-update-')
const { test, withDriver } = testRun()

// Showing a file goes to the file manager through gdbus: a stand-in first on PATH records its
// arguments, one a line, and answers success, so the program does not fall back to the folder.
const helpers = join(appFolder, 'bin')
const revealLog = join(appFolder, 'gdbus-calls')
mkdirSync(helpers)
writeFileSync(join(helpers, 'gdbus'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> "${revealLog}"; done\n`)
chmodSync(join(helpers, 'gdbus'), 0o755)
process.env.PATH = `${helpers}:${process.env.PATH}`

// The release site: the manifest the test sets, and release files whose second half waits until
// the test lets it go (so the window is seen between the first byte and the last).
/**
 * @type {{ manifest: object | null, requests: string[], files: Map<string, Buffer>,
 *   letGo: (() => void) | null }}
 */
const site = { manifest: null, requests: [], files: new Map(), letGo: null }
const server = createServer((request, response) => {
  site.requests.push(request.url ?? '')
  if (request.url === '/upgrade/nuvex-debug-stable.json' && site.manifest) {
    response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(site.manifest))
    return
  }
  const body = site.files.get(request.url ?? '')
  if (!body) {
    response.writeHead(404).end()
    return
  }
  response.writeHead(200, { 'content-length': body.length })
  const half = body.length >> 1
  response.write(body.subarray(0, half))
  site.letGo = () => response.end(body.subarray(half))
})
const base = `http://127.0.0.1:${await listenOnLoopback(server)}`

// A release file of `size` bytes that differ from each other, as the site serves it.
/** @param {string} name @param {number} size */
function releaseFile(name, size) {
  const body = Buffer.alloc(size)
  for (let i = 0; i < size; i += 1) body[i] = (i * 13 + (i >> 10)) & 0xff
  const url = `/r/${name}`
  site.files.set(url, body)
  return { url: `${base}${url}`, body, sha256: createHash('sha256').update(body).digest('hex') }
}

/** @typedef {import('./webdriver.mjs').Session} Session */

/** @param {Session} session @param {string} selector */
const click = (session, selector) => session.sync(`document.querySelector(${JSON.stringify(selector)}).click()`)
/** @param {Session} session @param {string} selector */
const textOf = (session, selector) =>
  session.sync(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`)
/** @param {Session} session */
const status = (session) => textOf(session, '[data-test="update-status"]')
// The panel's notices are placed at the window's foot, beside the page's own: any shown notice.
/** @param {Session} session */
const notice = (session) =>
  session.sync(
    `return [...document.querySelectorAll('[data-test="toast"]')].map((e) => e.textContent.trim()).join('|') || null`,
  )
const downloads = join(process.env.XDG_CACHE_HOME ?? join(homedir(), '.cache'), 'io.nuvex.debug', 'nuvex-updates')

await withDriver(
  async (driver) => {
    rmSync(downloads, { recursive: true, force: true })
    const session = await openSession(driver, program, [`--automation-update-site=${base}`])
    try {
      await waitFor('the page', () => session.sync('return !!document.querySelector(\'[data-test="app-info"]\')'))
      const newFile = releaseFile('nuvex-debug_0.2.0_amd64.deb', 2 * 1024 * 1024)

      await test("the site's manifest of the running version: up to date, with its notice", async () => {
        site.manifest = { version: '0.1.9', note: null, files: {} }
        await click(session, '[data-test="app-info"]')
        // Opening may start a silent check (nothing stored yet); it ends without a notice.
        await waitFor('the check button', () =>
          session.sync('return !!document.querySelector(\'[data-test="update-check"]\')'),
        )
        await click(session, '[data-test="update-check"]')
        const shown = await waitFor('the notice', () => notice(session))
        assertEqual(shown, '已是最新版本 0.1.9', 'notice')
        const line = await status(session)
        if (!/^已是最新版本 · 0\.1\.9 \(\d\d:\d\d:\d\d\)$/.test(line)) throw new Error(`status line: ${line}`)
        assertEqual(
          site.requests.length > 0 && site.requests.every((u) => u === '/upgrade/nuvex-debug-stable.json'),
          true,
          `requests ${JSON.stringify(site.requests)}`,
        )
      })

      await test('a newer version: its number, note and notice, then a download with progress that ends verified', async () => {
        site.manifest = {
          version: '0.2.0',
          note: '十六进制视图更快',
          files: { linux: { url: newFile.url, sha256: newFile.sha256, size: newFile.body.length } },
        }
        await click(session, '[data-test="update-check"]')
        await waitFor('the new version', () => status(session).then((s) => s === '发现新版本 0.2.0'))
        assertEqual(await textOf(session, '[data-test="update-note"]'), '十六进制视图更快', 'note')
        await waitFor('the new-version notice', () =>
          notice(session).then((n) => n === '发现新版本 0.2.0,可从菜单更新'),
        )

        site.letGo = null
        await click(session, '[data-test="update-download"]')
        // Part of the file is in: the panel shows a share between nothing and all, and its bar
        // (both read at once, as more reports keep coming).
        const shown = await waitFor('progress past zero', () =>
          session
            .sync(
              `return [document.querySelector('[data-test="update-status"]')?.textContent,
          document.querySelector('[data-test="update-progress"] > div')?.style.width ?? null]`,
            )
            .then(([s, bar]) => {
              const percent = Number(/^下载中 (\d+)%$/.exec(s ?? '')?.[1])
              return percent > 0 && percent < 100 && [bar, `${percent}%`]
            }),
        )
        assertEqual(shown[0], shown[1], 'progress bar')
        const letGo = await waitFor('the first half sent', () => site.letGo)
        letGo()

        await waitFor('verified', () => status(session).then((s) => s === '下载完成 · 校验通过'))
        const path = join(downloads, 'nuvex-debug_0.2.0_amd64.deb')
        assertEqual(await textOf(session, '[data-test="update-path"]'), path, 'path shown')
        assertEqual(readdirSync(downloads), ['nuvex-debug_0.2.0_amd64.deb'], 'files in the download folder')
        assertEqual(createHash('sha256').update(readFileSync(path)).digest('hex'), newFile.sha256, 'digest on disk')
      })

      await test('showing the verified file asks the file manager for that file', async () => {
        rmSync(revealLog, { force: true })
        await click(session, '[data-test="update-reveal"]')
        await waitFor(
          'the file manager call',
          () => existsSync(revealLog) && readFileSync(revealLog, 'utf8').includes("''"),
        )
        const args = readFileSync(revealLog, 'utf8').split('\n').filter(Boolean)
        assertEqual(
          args.slice(-3),
          [
            'org.freedesktop.FileManager1.ShowItems',
            `['file://${join(downloads, 'nuvex-debug_0.2.0_amd64.deb')}']`,
            "''",
          ],
          'gdbus arguments',
        )
      })

      await test("a file whose digest is not the manifest's fails with both digests and leaves nothing behind", async () => {
        const badFile = releaseFile('nuvex-debug_0.2.1_amd64.deb', 256 * 1024)
        const wrong = 'ab'.repeat(32)
        site.manifest = { version: '0.2.1', note: null, files: { linux: { url: badFile.url, sha256: wrong } } }
        // Closed and opened again the panel starts idle (checked a moment ago), with its button.
        await click(session, '[data-test="app-info"]')
        await click(session, '[data-test="app-info"]')
        await waitFor('the check button', () =>
          session.sync('return !!document.querySelector(\'[data-test="update-check"]\')'),
        )
        await click(session, '[data-test="update-check"]')
        await waitFor('the new version', () => status(session).then((s) => s === '发现新版本 0.2.1'))
        assertEqual(await textOf(session, '[data-test="update-note"]'), null, 'no note')
        site.letGo = null
        await click(session, '[data-test="update-download"]')
        const letGo = await waitFor('the first half sent', () => site.letGo)
        letGo()
        await waitFor('the retry button', () =>
          session.sync('return !!document.querySelector(\'[data-test="update-retry"]\')'),
        )
        assertEqual(await status(session), `sha256 校验失败: 期望 ${wrong}, 实得 ${badFile.sha256}`, 'status line')
        assertEqual(readdirSync(downloads), ['nuvex-debug_0.2.0_amd64.deb'], 'files in the download folder')
      })
    } finally {
      await session.close()
    }
  },
  () => {
    server.close()
    rmSync(appFolder, { recursive: true, force: true })
  },
)

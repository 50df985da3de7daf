// @ts-check
// The real window with the real backend, driven through WebKitWebDriver: a project saved and
// opened again through the page's buttons (the dialogs answered by the automation path), the update panel
// against the built-in release site (which this offline machine cannot reach), two downloads
// of one file, and the program's orderly end on SIGTERM and SIGINT.
//   node window_flows_test.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
// Run it under a display server, e.g. xvfb-run -a.
import { createHash } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import { join } from 'node:path'

import {
  assertEqual,
  commandOf,
  copyProgram,
  isRunning,
  openSession,
  pageShown,
  processesUnder,
  scriptedDialogs,
  testRun,
  waitFor,
  within,
} from './webdriver.mjs'

// The program runs from a folder of its own behind a small wrapper that records its exit
// status: the driver starts the wrapper, which is the only way to learn how the program ended.
const { folder: appFolder, binary: program } = copyProgram('nuvex-window-flows-')
const statusFile = join(appFolder, 'exit-status')
const wrapper = join(appFolder, 'run-nuvex-debug')
writeFileSync(wrapper, `#!/bin/sh\n"${program}" "$@"\necho $? > "${statusFile}"\n`)
chmodSync(wrapper, 0o755)

const { test, withDriver } = testRun()

// A release file served over loopback HTTP, with byte ranges as a download resumes them.
/** @param {Buffer} body @returns {Promise<import('node:http').Server>} */
function serveFile(body) {
  const server = createServer((request, response) => {
    const start = Number(/^bytes=(\d+)-$/.exec(request.headers.range ?? '')?.[1] ?? 0)
    if (start >= body.length && start > 0) {
      response.writeHead(416).end()
      return
    }
    const part = body.subarray(start)
    response.writeHead(start > 0 ? 206 : 200, {
      'content-length': part.length,
      ...(start > 0 ? { 'content-range': `bytes ${start}-${body.length - 1}/${body.length}` } : {}),
    })
    response.end(part)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

/** @typedef {import('./webdriver.mjs').Session} Session */

/** @param {Session} session @param {string} selector */
const click = (session, selector) => session.sync(`document.querySelector(${JSON.stringify(selector)}).click()`)
/** @param {Session} session @param {string} selector */
const textOf = (session, selector) =>
  session.sync(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`)

await withDriver(
  async (driver) => {
    const dialogFolder = join(appFolder, 'dialogs')
    mkdirSync(dialogFolder)
    const dialogs = scriptedDialogs(dialogFolder)
    const session = await openSession(driver, wrapper, dialogs.args)
    try {
      const sidebarReady = () =>
        waitFor('the page', () => session.sync('return !!document.querySelector(\'[data-test="sidebar"]\')'))
      await sidebarReady()

      await test('a project of two channels is saved, and opened again after they are gone', async () => {
        const names = () =>
          session.sync(
            `return [...document.querySelectorAll('[data-test="sidebar"] [data-test="channel-name"]')].map((e) => e.textContent.trim())`,
          )
        // As text: the driver does not keep the key order of objects it hands back.
        const storedList = async () =>
          JSON.parse((await session.sync(`return localStorage.getItem('debug-channels')`)) ?? '[]')
        // Two channels as the page keeps them across a restart.
        await session.sync(`localStorage.setItem('debug-channels', JSON.stringify([
        { id: 4, name: 'Meter', type: 'serial', serial: { port: '/dev/ttyS9', baudRate: 115200, parity: 'even' } },
        { id: 6, name: 'Gateway', type: 'tcp-client', tcpClient: { host: '127.0.0.1', port: 1502, keepalive: false },
          multiSend: [{ enabled: true, text: 'AA 55', mode: 'hex', comment: 'poll' }] }]))
        location.reload()`)
        await waitFor('the two channels', () => names().then((n) => n.length === 2 && n))

        const file = join(appFolder, 'bench rig.json')
        dialogs.answer(file)
        await click(session, '[data-test="project-save"]')
        await waitFor('the project file', () => existsSync(file))
        const text = readFileSync(file, 'utf8')
        assertEqual(text.split('\n').slice(0, 2), ['{', '  "format_version": 1,'], 'first lines')
        assertEqual(text.endsWith('}\n'), true, 'final line break')
        const saved = JSON.parse(text).channels
        assertEqual(
          saved.map((/** @type {Record<string, any>} */ c) => [
            c.id,
            c.name,
            c.type,
            c.serial.port,
            c.serial.baudRate,
            c.serial.parity,
            c.tcpClient.port,
            c.tcpClient.keepalive,
            c.multiSend.length,
          ]),
          [
            [4, 'Meter', 'serial', '/dev/ttyS9', 115200, 'even', 502, true, 0],
            [6, 'Gateway', 'tcp-client', '/dev/ttyUSB0', 9600, 'none', 1502, false, 1],
          ],
          'channels in the file',
        )

        // Gone: the list emptied as the page stores it.
        await session.sync(`localStorage.setItem('debug-channels', '[]'); location.reload()`)
        await waitFor('no channels', () =>
          session
            .sync('return !!document.querySelector(\'[data-test="sidebar"]\')')
            .then(async (ready) => ready && (await names()).length === 0),
        )

        dialogs.answer(file)
        await click(session, '[data-test="project-open"]')
        assertEqual(
          await waitFor('the channels back', () => names().then((n) => n.length === 2 && n)),
          ['Meter', 'Gateway'],
          'names',
        )
        assertEqual(await storedList(), saved, 'settings back')
        // The shell writes the filter's keys in its own order.
        const filters = [{ extensions: ['json'], name: 'Nuvex Debug Project' }]
        assertEqual(
          dialogs.requests().map(({ kind, defaultPath, filters: f, answer }) => [kind, defaultPath, f, answer]),
          [
            ['save', 'nuvex-debug-project.json', filters, file],
            ['open', null, filters, file],
          ],
          'dialogs',
        )
      })

      await test('the update check against the built-in site fails with the network reason; the panel stays usable', async () => {
        await click(session, '[data-test="app-info"]')
        // Opening may start a silent check (nothing stored yet); it ends idle, without a notice.
        await waitFor('the check button', () =>
          session.sync('return !!document.querySelector(\'[data-test="update-check"]\')'),
        )
        await click(session, '[data-test="update-check"]')
        const failed = await waitFor('the failed state', () =>
          session.sync(`return document.querySelector('[data-test="update-retry"]')
          ? document.querySelector('[data-test="update-status"]').textContent : null`),
        )
        if (!/^网络失败: .+/.test(failed)) throw new Error(`status line: ${failed}`)
        assertEqual(
          await session.sync(`return document.querySelector('[data-test="update-status"]').title`),
          failed,
          'tooltip',
        )
        // Retry checks again and ends the same way; closing and opening the popover starts idle.
        await click(session, '[data-test="update-retry"]')
        await waitFor('the second failure', () =>
          session.sync(`return !!document.querySelector('[data-test="update-retry"]')`),
        )
        assertEqual(/^网络失败: /.test(await textOf(session, '[data-test="update-status"]')), true, 'after retry')
        await click(session, '[data-test="app-info"]')
        assertEqual(await textOf(session, '[data-test="update-panel"]'), null, 'panel after closing')
        await click(session, '[data-test="app-info"]')
        const reopened = await waitFor('the panel again', () => textOf(session, '[data-test="update-status"]'))
        if (!/^上次检查 \d\d:\d\d:\d\d,可再次检查$/.test(reopened))
          throw new Error(`status after reopening: ${reopened}`)
        await click(session, '[data-test="app-info"]')
      })

      // The update panel sits in the header, whose backdrop filter would place a fixed notice
      // against the header instead of the window: every notice must sit where the page's own does.
      await test("the update panel's notice place and the page's error notice are at the top centre of the window", async () => {
        dialogs.answer(join(appFolder, 'no such project.json'))
        await click(session, '[data-test="project-open"]')
        await waitFor('the error notice', () => textOf(session, '[data-test="toast"]'))
        await click(session, '[data-test="app-info"]')
        await waitFor('the update panel', () => textOf(session, '[data-test="update-status"]'))
        const places = await session.sync(`return {
        window: [6, Math.round(innerWidth / 2)],
        regions: [...document.querySelectorAll('[data-test="notice-region"]')].map((region) => {
          const box = region.getBoundingClientRect()
          return [Math.round(box.top), Math.round(box.left + box.width / 2), !!region.querySelector('[data-test="toast"]')]
        }),
      }`)
        // The page's notice (shown) and the panel's (empty until the panel has something to say).
        assertEqual(
          places.regions,
          [
            [...places.window, true],
            [...places.window, false],
          ],
          'notice places',
        )
        await click(session, '[data-test="app-info"]')
      })

      // What two openings of the popover do when each starts the same download: the backend lets
      // them take turns, and both end with the one verified file.
      await test('two downloads of one file end with one verified file', async () => {
        const body = Buffer.alloc(3 * 1024 * 1024, 0)
        for (let i = 0; i < body.length; i += 1) body[i] = (i * 7 + (i >> 12)) & 0xff
        const sha256 = createHash('sha256').update(body).digest('hex')
        const server = await serveFile(body)
        const folder = join(
          process.env.XDG_CACHE_HOME ?? join(process.env.HOME ?? '', '.cache'),
          'io.nuvex.debug',
          'nuvex-updates',
        )
        rmSync(folder, { recursive: true, force: true })
        try {
          const url = `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (server.address()).port}/r/nuvex-debug_0.2.0_amd64.deb`
          const args = JSON.stringify({ url, sha256, filename: 'nuvex-debug_0.2.0_amd64.deb' })
          const answers = await session.settle(`Promise.all([
          window.__NUVEX__.invoke('update_download', ${args}),
          window.__NUVEX__.invoke('update_download', ${args})])`)
          const path = join(folder, 'nuvex-debug_0.2.0_amd64.deb')
          assertEqual(answers, { ok: [path, path] }, 'answers')
          assertEqual(readdirSync(folder), ['nuvex-debug_0.2.0_amd64.deb'], 'files in the download folder')
          assertEqual(createHash('sha256').update(readFileSync(path)).digest('hex'), sha256, 'digest on disk')
        } finally {
          server.close()
        }
      })
    } finally {
      await session.close()
    }

    for (const signal of ['SIGTERM', 'SIGINT']) {
      await test(`${signal} closes a TCP server channel with a client, ends the program with status 0`, async () => {
        rmSync(statusFile, { force: true })
        const session = await openSession(driver, wrapper)
        try {
          await pageShown(session.sync)
          const pid = processesUnder(driver.pid).find((p) => commandOf(p) === 'nuvex-debug')
          if (pid === undefined) throw new Error('the program is not a process of the driver')
          await session.sync(`window.__peers = [];
          window.__NUVEX__.listen('debug:peer', (p) => __peers.push(p.action))`)
          /** @param {string} command @param {unknown} args */
          const invoke = (command, args) =>
            session.settle(`window.__NUVEX__.invoke('${command}', ${JSON.stringify(args)})`)
          assertEqual(
            await invoke('open_channel', { channelId: 3, kind: 'tcp-server', uri: 'tcp://127.0.0.1:0' }),
            { ok: null },
            'open',
          )
          const local = await invoke('channel_local_addr', { channelId: 3 })
          const port = Number(/^127\.0\.0\.1:(\d+)$/.exec(local.ok)?.[1])
          if (!port) throw new Error(`channel_local_addr answered ${JSON.stringify(local)}`)

          const client = connect(port, '127.0.0.1')
          const ended = new Promise((resolve, reject) => {
            client.on('end', () => resolve('end of stream'))
            client.on('error', reject)
          })
          client.on('data', () => {})
          await waitFor('the client in the page', () =>
            session.sync('return __peers').then((p) => p.includes('joined')),
          )

          process.kill(pid, signal)
          assertEqual(await within('the client to be closed', ended), 'end of stream', 'the client')
          client.destroy()
          await waitFor('the program to end', () => !isRunning(pid))
          await waitFor('the exit status', () => existsSync(statusFile))
          assertEqual(readFileSync(statusFile, 'utf8').trim(), '0', 'exit status')
        } finally {
          await session.close()
        }
      })
    }
  },
  () => {
    rmSync(appFolder, { recursive: true, force: true })
  },
)

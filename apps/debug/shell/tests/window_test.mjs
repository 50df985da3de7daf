// @ts-check
// Drives the real window through WebKitWebDriver (W3C WebDriver over HTTP, plain fetch).
//   node window_test.mjs --binary <nuvex-debug> --artifacts <folder> [--probe <shell probe>]
//                        [--driver WebKitWebDriver]
// The probe is the same shell with a test command that emits events from another thread.
// Run it under a display server, e.g. xvfb-run -a.
import { execFileSync } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { copyFileSync, cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'

import {
  assertEqualAnyKeyOrder as assertEqual,
  commandOf,
  copyProgram,
  EXTENSION_FOLDER,
  driverErrorCode,
  isRunning,
  openSession as openDriverSession,
  pageShown,
  option,
  processesUnder,
  screenshot,
  scriptedDialogs,
  testRun,
  waitFor,
} from './webdriver.mjs'

const artifacts = option('artifacts')
const probe = option('probe', '')
mkdirSync(artifacts, { recursive: true })

// The program runs from a folder of its own, so the log file it keeps beside itself is new.
const { folder: appFolder, binary } = copyProgram('nuvex-window-')
const logFile = join(appFolder, 'nuvex-debug.log')
const dialogs = scriptedDialogs(appFolder)

/** @typedef {import('./webdriver.mjs').Driver} Driver */
/** @typedef {import('./webdriver.mjs').Session} Session */

// Set before the first step: the driver, and the session the steps drive (its id, its scripts).
/** @type {Driver} */
let driver
/** @type {Driver['request']} */
let request
/** @type {string} */
let session
/** @type {Session['sync']} */
let sync
/** @type {Session['settle']} */
let settle
/** @type {() => Promise<void>} */
let closeCurrent = async () => {} // until a session is opened, and once it is closed
const { test, withDriver } = testRun()

// Page-side: a payload as text with key order kept, each Uint8Array written as ["u8", ...bytes].
const defineAsText = `window.__asText = (p) => JSON.stringify(p, (k, v) => (v instanceof Uint8Array ? ['u8', ...v] : v))`

/** @param {string} program @param {string[]} [extraArgs] */
async function openSession(program, extraArgs = []) {
  // A navigation the window refuses never loads: the driver answers at once, and the test waits.
  const opened = await openDriverSession(driver, program, extraArgs, { pageLoadStrategy: 'none' })
  ;({ sync, settle } = opened)
  session = opened.id
  closeCurrent = opened.close
  await pageShown(sync)
  await sync(defineAsText)
  // The information popover shows the version only while it is open: open it, read, close it.
  await waitFor('the version on the page', () =>
    sync(`const button = document.querySelector('[data-test="app-info"]')
      if (!document.querySelector('[data-test="version"]')) button?.click()
      return document.querySelector('[data-test="version"]')?.textContent`).then((t) => t === '0.1.9'),
  )
  await sync(`document.querySelector('[data-test="app-info"]').click()`)
}

async function closeSession() {
  const close = closeCurrent
  closeCurrent = async () => {}
  await close()
}

async function steps() {
  await openSession(binary, dialogs.args)

  await test('the page is the app on its own origin, titled "Nuvex Debug"', async () => {
    assertEqual(await request('GET', `/session/${session}/title`), 'Nuvex Debug', 'title')
    assertEqual(await request('GET', `/session/${session}/url`), 'nuvex://localhost/index.html', 'url')
    assertEqual(
      await sync('return [document.documentElement.lang, document.documentElement.className]'),
      ['zh-CN', 'dark'],
      'root element',
    )
  })

  // The top-level window as the X server sees it (x11-utils; skipped when it is not installed).
  await test('the X window is titled "Nuvex Debug", role main, at least 960 x 600', async () => {
    let tree
    try {
      tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' })
    } catch {
      console.log('  # skipped: xwininfo is not installed')
      return
    }
    const line = tree.split('\n').find((l) => l.includes('"Nuvex Debug"') && l.includes('1280x800'))
    if (!line) throw new Error(`no 1280x800 window titled "Nuvex Debug" in:\n${tree}`)
    const id = line.trim().split(/\s+/)[0]
    const props = execFileSync('xprop', ['-id', id, 'WM_NAME', 'WM_WINDOW_ROLE', 'WM_NORMAL_HINTS'], {
      encoding: 'utf8',
    })
    for (const expected of [
      'WM_NAME(STRING) = "Nuvex Debug"',
      'WM_WINDOW_ROLE(STRING) = "main"',
      'program specified minimum size: 960 by 600',
    ]) {
      if (!props.includes(expected)) throw new Error(`missing ${expected} in:\n${props}`)
    }
  })

  await test('the window opens at 1280 x 800', async () => {
    const rect = await request('GET', `/session/${session}/window/rect`)
    assertEqual([rect.width, rect.height], [1280, 800], 'window size')
    assertEqual(await sync('return [window.innerWidth, window.innerHeight]'), [1280, 800], 'inner size')
  })

  await test('the window cannot be made smaller than 960 x 600', async () => {
    await request('POST', `/session/${session}/window/rect`, { width: 500, height: 400 })
    const inner = await waitFor('the resize', async () => {
      const size = await sync('return [window.innerWidth, window.innerHeight]')
      return size[0] !== 1280 ? size : null
    })
    assertEqual(inner, [960, 600], 'inner size after shrinking')
    await request('POST', `/session/${session}/window/rect`, { width: 1280, height: 800 })
    await waitFor('the size back', () => sync('return window.innerWidth').then((w) => w === 1280))
  })

  await test('the version comes through the bridge', async () => {
    assertEqual(await settle(`window.__NUVEX__.service('app.version')`), { ok: '0.1.9' }, 'app.version')
  })

  await test('the log file beside the program starts with the line naming it', async () => {
    const first = readFileSync(logFile, 'utf8').split('\n')[0]
    const shape = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z {2}INFO nuvex_debug_app: logging to (.*)$/
    assertEqual(shape.exec(first)?.[1] ?? first, logFile, 'first line')
  })

  await test('commands reach the backend and answer or reject with its plain text', async () => {
    /** @type {[string, object, object][]} */
    const cases = [
      [
        `compute_checksum`,
        { bytes: [49, 50, 51, 52, 53, 54, 55, 56, 57], kind: 'crc16-modbus' },
        { ok: [49, 50, 51, 52, 53, 54, 55, 56, 57, 55, 75] },
      ],
      [
        `compute_checksum`,
        { bytes: [1, 256], kind: 'sum8' },
        {
          err:
            'invalid args `bytes` for command ' + '`compute_checksum`: invalid value: integer `256`, expected uint8_t',
          type: 'string',
        },
      ],
      // Runs on the runtime and answers from one of its threads.
      [`close_channel`, { channelId: 5 }, { err: 'channel 5 is not open', type: 'string' }],
      // A name that is no command.
      [`update_check_now`, {}, { err: 'Command update_check_now not found', type: 'string' }],
    ]
    for (const [command, args, expected] of cases) {
      assertEqual(
        await settle(`window.__NUVEX__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`),
        expected,
        command,
      )
    }
  })

  await test('a datagram on a UDP channel reaches the page as debug:rx, exactly as written', async () => {
    // Recorded as text in the page, so key order shows; a Uint8Array is written as ["u8", ...bytes].
    await sync(`window.__channel = { rx: [], state: [] };
      window.__NUVEX__.listen('debug:rx', (p) => __channel.rx.push(__asText(p)));
      window.__NUVEX__.listen('debug:state', (p) => __channel.state.push(JSON.stringify(p)));`)
    /** @param {string} command @param {object} args */
    const invoke = (command, args) => settle(`window.__NUVEX__.invoke('${command}', ${JSON.stringify(args)})`)
    assertEqual(
      await invoke('open_channel', { channelId: 41, kind: 'udp', uri: 'udp://127.0.0.1:0' }),
      { ok: null },
      'open',
    )
    const local = await invoke('channel_local_addr', { channelId: 41 })
    const port = Number(/^127\.0\.0\.1:(\d+)$/.exec(local.ok)?.[1])
    if (!port) throw new Error(`channel_local_addr answered ${JSON.stringify(local)}`)

    const sender = createSocket('udp4')
    try {
      await new Promise((resolve, reject) =>
        sender.once('error', reject).bind(0, '127.0.0.1', () => resolve(undefined)),
      )
      const bytes = [0, 1, 34, 92, 60, 127, 128, 255]
      await new Promise((resolve, reject) =>
        sender.send(Buffer.from(bytes), port, '127.0.0.1', (error) => (error ? reject(error) : resolve(undefined))),
      )
      const seen = await waitFor('debug:rx', () => sync('return __channel').then((c) => (c.rx.length > 0 ? c : null)))
      const atMs = JSON.parse(seen.rx[0]).frames?.[0]?.atMs
      const peer = `127.0.0.1:${sender.address().port}`
      assertEqual(
        seen.rx,
        [`{"channelId":41,"frames":[{"atMs":${atMs},"peer":"${peer}","bytes":["u8",${bytes}]}]}`],
        'debug:rx',
      )
      if (!Number.isInteger(atMs)) throw new Error(`atMs is ${atMs}`)
      // The program's extension beside it carried them, not the script calls it falls back on.
      await waitFor('the log line of the page extension', () =>
        readFileSync(logFile, 'utf8').includes('events go through the page extension'),
      )
    } finally {
      sender.close()
    }

    assertEqual(await invoke('close_channel', { channelId: 41 }), { ok: null }, 'close')
    const states = await waitFor('the closed state', () =>
      sync('return __channel.state').then((s) => (s.length === 3 ? s : null)),
    )
    assertEqual(
      states,
      ['connecting', 'open', 'closed'].map((state) => `{"channelId":41,"state":"${state}"}`),
      'debug:state',
    )
  })

  await test('services that are not granted are refused', async () => {
    for (const name of ['dialog.message', 'dialog.ask', 'dialog.confirm']) {
      assertEqual(
        await settle(`window.__NUVEX__.service('${name}', { message: 'hi' })`),
        { err: `shell service ${name} is not granted to window main`, type: 'string' },
        name,
      )
    }
    assertEqual(
      await settle(`window.__NUVEX__.service('shell.exec')`),
      { err: 'unknown shell service shell.exec', type: 'string' },
      'unknown service',
    )
  })

  await test('dialogs refuse options of the wrong shape before showing anything', async () => {
    assertEqual(
      await settle(`window.__NUVEX__.service('dialog.save', { filters: 5 })`),
      { err: 'invalid dialog options: filters must be a list', type: 'string' },
      'save',
    )
    assertEqual(
      await settle(`window.__NUVEX__.service('dialog.open', { defaultPath: 1 })`),
      { err: 'invalid dialog options: defaultPath must be a string', type: 'string' },
      'open',
    )
  })

  await test('with --automation-dialogs the file dialogs answer from the folder, shown nowhere', async () => {
    dialogs.answer('/tmp/chosen file.log', null)
    const options = { defaultPath: 'debug-x.log', filters: [{ name: 'Debug Log', extensions: ['log', 'txt'] }] }
    assertEqual(
      await settle(`window.__NUVEX__.service('dialog.save', ${JSON.stringify(options)})`),
      { ok: '/tmp/chosen file.log' },
      'save',
    )
    assertEqual(await settle(`window.__NUVEX__.service('dialog.open', {})`), { ok: null }, 'open (cancelled)')
    assertEqual(await settle(`window.__NUVEX__.service('dialog.open', {})`), { ok: null }, 'open (nothing queued)')
    assertEqual(
      dialogs.requests(),
      [
        { kind: 'save', title: null, ...options, answer: '/tmp/chosen file.log' },
        { kind: 'open', title: null, defaultPath: null, filters: [], answer: null },
        { kind: 'open', title: null, defaultPath: null, filters: [], answer: null },
      ],
      'requests',
    )
  })

  await test('a message without the main frame secret is refused', async () => {
    const answer = await settle(
      `window.webkit.messageHandlers.nuvex.postMessage(JSON.stringify({ kind: 'invoke', name: 'read_text_file', args: { path: '/etc/passwd' } }))`,
    )
    assertEqual('err' in answer, true, 'rejected')
  })

  await test('alert, confirm and prompt show nothing and return at once', async () => {
    assertEqual(
      await sync(`return [window.alert('hi'), window.confirm('sure?'), window.prompt('name?', 'x')]`),
      [null, false, null],
      'dialog answers',
    )
    let error
    try {
      await request('GET', `/session/${session}/alert/text`)
    } catch (e) {
      error = driverErrorCode(e)
    }
    assertEqual(error, 'no such alert', 'open dialog')
  })

  await test('navigation to another origin and new windows are refused', async () => {
    // The page's own attempts come first, then the driver's: the window's policy refuses that one
    // and logs it, the event the checks wait for.
    await sync(`location.href = 'http://127.0.0.1:9/elsewhere'`)
    await sync(`window.open('nuvex://localhost/index.html', '_blank')`)
    await request('POST', `/session/${session}/url`, { url: 'http://127.0.0.1:9/driven' })
    await waitFor('the refusal in the log', () =>
      readFileSync(logFile, 'utf8').includes(
        'WARN nuvex_debug_app::shell: navigation refused uri="http://127.0.0.1:9/driven"',
      ),
    )
    assertEqual(await request('GET', `/session/${session}/url`), 'nuvex://localhost/index.html', 'url after')
    assertEqual((await request('GET', `/session/${session}/window/handles`)).length, 1, 'windows')
    assertEqual(await sync(`return typeof window.__NUVEX__.invoke`), 'function', 'bridge still there')
  })

  await test('served files carry the content policy; unknown paths are not found', async () => {
    const probe = await settle(`Promise.all(['/', '/index.html', '/nope.js'].map((p) => fetch(p).then((r) =>
      [r.status, r.headers.get('content-type'), (r.headers.get('content-security-policy') || '').includes("script-src 'self'")])))`)
    assertEqual(
      probe.ok,
      [
        [200, 'text/html; charset=utf-8', true],
        [200, 'text/html; charset=utf-8', true],
        [404, 'text/plain; charset=utf-8', true],
      ],
      'responses',
    )
  })

  await test('the page runs no inline script and no eval', async () => {
    const outcome = await sync(`
      const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true';
      document.head.appendChild(s);
      let evalRan = false; try { evalRan = eval('true') } catch {}
      return [window.__inlineRan === true, evalRan]`)
    assertEqual(outcome, [false, false], 'inline script and eval ran')
  })

  await test('a screenshot of the window is kept', async () => {
    const png = Buffer.from(await screenshot(driver, session), 'base64')
    writeFileSync(join(artifacts, 'window.png'), png)
    assertEqual(png.subarray(1, 4).toString(), 'PNG', 'image format')
    assertEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 800], 'image size')
  })

  await test('window.close through the bridge closes the window and ends the program, channels open or not', async () => {
    const program = processesUnder(driver.pid).find((pid) => commandOf(pid) === 'nuvex-debug')
    if (program === undefined) throw new Error('the program is not a process of the driver')
    assertEqual(
      await settle(
        `window.__NUVEX__.invoke('open_channel', { channelId: 42, kind: 'tcp-server', uri: 'tcp://127.0.0.1:0' })`,
      ),
      { ok: null },
      'open',
    )
    // The window may be gone before the script's answer comes back: then the driver says so.
    await sync(`window.__NUVEX__.service('window.close'); return null`).catch((e) => {
      if (driverErrorCode(e) === undefined) throw e
    })
    await waitFor('the window to go', async () => {
      try {
        await request('GET', `/session/${session}/title`)
        return false
      } catch (e) {
        return driverErrorCode(e) !== undefined
      }
    })
    await waitFor('the program to end', () => !isRunning(program))
  })
  await closeSession()

  if (probe) {
    // The probe as built has no page extension beside it, so its events go by script calls; a
    // copy beside the window's extension takes the extension's route, and a copy beside an empty
    // extension folder finds out at its first delivery that nothing takes it there.
    /** @param {string} name @param {boolean} withExtension */
    const probeCopy = (name, withExtension) => {
      const folder = join(appFolder, name)
      mkdirSync(join(folder, EXTENSION_FOLDER), { recursive: true })
      copyFileSync(probe, join(folder, 'nuvex_shell_probe'))
      if (withExtension)
        cpSync(join(dirname(option('binary')), EXTENSION_FOLDER), join(folder, EXTENSION_FOLDER), { recursive: true })
      return join(folder, 'nuvex_shell_probe')
    }
    for (const [route, program] of [
      ['through the page extension', probeCopy('probe-with-extension', true)],
      ['by script calls, the extension folder empty', probeCopy('probe-with-empty-folder', false)],
      ['by script calls', probe],
    ]) {
      await openSession(program)
      // Beside an extension folder, once more after the page loaded again: the extension keeps a
      // block for the page's first script context, and the route found must hold for the next.
      for (const again of program === probe ? [false] : [false, true]) {
        if (again) {
          await sync('window.__reloading = true; location.reload()')
          await waitFor('the page loaded again', () => sync('return !window.__reloading'))
          await pageShown(sync)
        }
        await listenAsText()
        await test(`events from another thread reach every listener with the payload as written, bytes as Uint8Array (${route}${again ? ', the page loaded again' : ''})`, async () => {
          const payload =
            '{"channelId":7,"frames":[{"atMs":@n,"peer":null,"bytes":[0,255]},{"atMs":1,"peer":"\\"bytes\\":[1]","bytes":[]}],"note":"é <b>"}'
          assertEqual(
            await settle(
              `window.__NUVEX__.invoke('probe_emit', { event: 'debug:rx', payload: ${JSON.stringify(payload)}, count: 3, attachedBytes: true })`,
            ),
            { ok: 3 },
            'answer from the worker thread',
          )
          const expected = [0, 1, 2].map((n) =>
            payload
              .replace('@n', String(n))
              .replace('"bytes":[0,255]', '"bytes":["u8",0,255]')
              .replace('"bytes":[]', '"bytes":["u8"]'),
          )
          const seen = await waitFor('three events', () =>
            sync('return __seen').then((s) => (s.a.length === 3 ? s : null)),
          )
          assertEqual(seen, { a: expected, b: expected, other: [], removed: [] }, 'what the listeners saw')
        })
      }
      if (program !== probe) await closeSession()
    }

    await test('a slow page still gets every event, in order', async () => {
      await sync(`window.__slow = []; window.__NUVEX__.listen('debug:progress', (p) => {
        const until = Date.now() + 5; while (Date.now() < until) {} __slow.push(p.n) })`)
      assertEqual(
        await settle(
          `window.__NUVEX__.invoke('probe_emit', { event: 'debug:progress', payload: '{"n":@n}', count: 60 })`,
        ),
        { ok: 60 },
        'answer',
      )
      const slow = await waitFor('sixty events', () => sync('return __slow').then((s) => (s.length === 60 ? s : null)))
      assertEqual(slow, [...Array(60).keys()], 'order')
    })

    // Each event's arguments once stayed behind in the shell: the program grew by every payload.
    await test('delivered events leave nothing behind: 100 events of 2 MB grow the shell by far less than 200 MB', async () => {
      const shell = processesUnder(driver.pid).find((pid) => commandOf(pid) === 'nuvex_shell_pro')
      if (shell === undefined) throw new Error('the probe is not a process of the driver')
      const rssMiB = () =>
        Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${shell}/status`, 'utf8'))?.[1]) / 1024
      await sync(`window.__big = 0; window.__NUVEX__.listen('debug:peer', () => __big++)`)
      /** @param {number} count */
      const emit = (count) =>
        settle(`window.__NUVEX__.invoke('probe_emit', { event: 'debug:peer',
        payload: '{"n":@n,"pad":"' + 'x'.repeat(2000000) + '"}', count: ${count} })`)
      await emit(10) // the first large events may grow the heap for good
      await waitFor('ten events', () => sync('return __big').then((n) => n === 10))
      const before = rssMiB()
      assertEqual(await emit(100), { ok: 100 }, 'answer')
      await waitFor('a hundred more events', () => sync('return __big').then((n) => n === 110))
      const grown = rssMiB() - before
      if (grown > 100) throw new Error(`the shell grew by ${grown.toFixed(0)} MiB`)
    })
    await closeSession()
  }
}

// Listeners that record what reaches them, as text, so key order shows.
async function listenAsText() {
  await sync(`${defineAsText}; window.__seen = { a: [], b: [], other: [], removed: [] };
    window.__NUVEX__.listen('debug:rx', (p) => __seen.a.push(__asText(p)));
    window.__NUVEX__.listen('debug:tx', (p) => __seen.other.push(__asText(p)));
    window.__NUVEX__.listen('debug:rx', (p) => __seen.removed.push(p))();
    window.__NUVEX__.listen('debug:rx', (p) => __seen.b.push(__asText(p)));`)
}

await withDriver(
  async (started) => {
    driver = started
    request = driver.request
    try {
      await steps()
    } finally {
      await closeSession()
    }
  },
  () => rmSync(appFolder, { recursive: true, force: true }),
)

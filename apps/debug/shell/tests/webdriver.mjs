// @ts-check
// A small W3C WebDriver client over plain fetch, for driving the real window through
// WebKitWebDriver, and the small helpers the window tests and the window benchmarks share
// (options, a scratch copy of the program, a profile of its own, test steps).
import { spawn } from 'node:child_process'
import {
  copyFileSync,
  cpSync,
  existsSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  realpathSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'

import { HANG_BOUND_MS } from '../../web/test/hangBound.mjs'

/** @param {number} ms */
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The slowest wait of this run, printed by finish(): the figure the hang bound is sized from.
const slowest = { ms: 0, what: 'nothing' }
/** @param {string} what @param {number} started */
function noteWait(what, started) {
  const ms = Date.now() - started
  if (ms > slowest.ms) Object.assign(slowest, { ms, what })
}

/** @template T @typedef {Exclude<T, null | undefined | false | 0 | ''>} Truthy what `if (value)` lets through */

/// Calls `check` every 100 ms until it gives a truthy value (returned). Only a hang ends it: past
/// the shared hang bound it throws.
/** @template T @param {string} what @param {() => T | Promise<T>} check @returns {Promise<Truthy<T>>} */
export async function waitFor(what, check) {
  const started = Date.now()
  for (;;) {
    try {
      const value = await check()
      if (value) {
        noteWait(what, started)
        return /** @type {Truthy<T>} */ (value)
      }
    } catch {
      // not yet
    }
    if (Date.now() - started > HANG_BOUND_MS) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

/// Waits until the window shows the app's own page, loaded. Its document is "complete" before that
/// too, while the window still holds the blank page it starts with, and a script sent then fails
/// when that page unloads.
/** @param {(script: string) => Promise<unknown>} sync */
export function pageShown(sync) {
  return waitFor('the page', () =>
    sync(`return document.readyState === 'complete' && !!document.querySelector('[data-test="rx-pane"]')`),
  )
}

/// Awaits `promise` (an event of a socket or a process, say); past the shared hang bound it throws.
/** @template T @param {string} what @param {Promise<T>} promise @returns {Promise<T>} */
export async function within(what, promise) {
  const started = Date.now()
  /** @type {NodeJS.Timeout | undefined} */
  let timer
  /** @type {Promise<never>} */
  const hang = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), HANG_BOUND_MS)
  })
  try {
    return await Promise.race([promise, hang])
  } finally {
    clearTimeout(timer)
    noteWait(what, started)
  }
}

/// The value after `--name` on the command line, else `fallback`; without either it exits with 2.
/** @param {string} name @param {string} [fallback] @returns {string} */
export function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`)
  if (at >= 0 && process.argv[at + 1]) return process.argv[at + 1]
  if (fallback !== undefined) return fallback
  console.error(`missing --${name}`)
  process.exit(2)
}

/// The folder beside the program that holds its web process extension.
export const EXTENSION_FOLDER = 'nuvex-debug-extension'

/// A new scratch folder (named from `prefix`) holding a copy of the program given by --binary
/// and of the web process extension beside it, so the log file it keeps beside itself is new.
/// Returns { folder, binary }.
/** @param {string} prefix */
export function copyProgram(prefix) {
  const folder = realpathSync(mkdtempSync(join(tmpdir(), prefix)))
  const binary = join(folder, 'nuvex-debug')
  copyFileSync(option('binary'), binary)
  const extension = join(dirname(option('binary')), EXTENSION_FOLDER)
  if (existsSync(extension)) cpSync(extension, join(folder, EXTENSION_FOLDER), { recursive: true })
  return { folder, binary }
}

/// Points the per-user folders into `folder`: the page's local storage starts empty and nothing
/// lands in $HOME.
/** @param {string} folder */
export function useOwnProfile(folder) {
  for (const [name, sub] of [
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_CONFIG_HOME', 'config'],
  ]) {
    process.env[name] = join(folder, sub)
  }
}

/** @param {unknown} error */
const stackOf = (error) => (error instanceof Error && error.stack) || error

/// TAP-like test steps: test(name, body) runs one and prints ok / not ok; setUpFailed(error)
/// counts a failure outside the steps; finish() prints the tally and exits (1 unless all passed);
/// withDriver(body, cleanUp) runs a whole file's steps with a driver and then finishes.
export function testRun() {
  /** @type {boolean[]} */
  const results = []

  /** @param {string} name @param {() => unknown} body */
  async function test(name, body) {
    try {
      await body()
      results.push(true)
      console.log(`ok - ${name}`)
    } catch (error) {
      results.push(false)
      console.log(`not ok - ${name}\n  ${String(stackOf(error)).split('\n').join('\n  ')}`)
    }
  }

  /** @param {unknown} error */
  function setUpFailed(error) {
    results.push(false)
    console.log(`not ok - set-up\n  ${stackOf(error)}`)
  }

  function finish() {
    const passed = results.filter(Boolean).length
    console.log(`${passed} passed, ${results.length - passed} failed`)
    console.log(`# slowest wait: ${slowest.ms} ms (${slowest.what}); hang bound ${HANG_BOUND_MS} ms`)
    process.exit(passed === results.length && results.length > 0 ? 0 : 1)
  }

  /**
   * Runs a test file's body with a driver started from --driver: a throw outside the steps
   * counts as a failed set-up; the driver stops and `cleanUp` runs whatever happened; then finish().
   * @param {(driver: Driver) => Promise<void>} body @param {() => void} [cleanUp]
   */
  async function withDriver(body, cleanUp = () => {}) {
    try {
      await useDriver(body)
    } catch (error) {
      setUpFailed(error)
    } finally {
      cleanUp()
    }
    finish()
  }

  return { test, setUpFailed, finish, withDriver }
}

/// Throws unless `actual` and `expected` give the same JSON, key order included.
/** @param {unknown} actual @param {unknown} expected @param {string} what */
export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual)
  const e = JSON.stringify(expected)
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`)
}

// JSON with object keys sorted.
/** @param {unknown} value */
const canonical = (value) =>
  JSON.stringify(value, (_, v) =>
    v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort()) : v,
  )

/// As assertEqual, with object keys in any order (the driver and the recorded dialog requests do
/// not keep the page's key order).
/** @param {unknown} actual @param {unknown} expected @param {string} what */
export function assertEqualAnyKeyOrder(actual, expected, what) {
  const a = canonical(actual)
  const e = canonical(expected)
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`)
}

/// Starts `server` (a net or an http server) listening on a free loopback port; gives the port.
/** @param {import('node:net').Server} server @returns {Promise<number>} */
export async function listenOnLoopback(server) {
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      server.off('error', reject)
      resolve(undefined)
    })
  })
  return /** @type {import('node:net').AddressInfo} */ (server.address()).port
}

/// A loopback TCP port that was free a moment ago.
/** @returns {Promise<number>} */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {import('node:net').AddressInfo} */ (server.address())
      server.close(() => resolve(port))
    })
  })
}

/** @typedef {Awaited<ReturnType<typeof startDriver>>} Driver */

/// The driver's error code of a failed request (see startDriver); undefined for any other error.
/** @param {unknown} error @returns {string | undefined} */
export function driverErrorCode(error) {
  return error instanceof Error && 'webdriver' in error && typeof error.webdriver === 'string'
    ? error.webdriver
    : undefined
}

/// Starts the driver given by --driver, runs `body` with it and stops it, whatever happened;
/// gives what `body` gives. The window tests take it through testRun().withDriver.
/** @template T @param {(driver: Driver) => Promise<T>} body @returns {Promise<T>} */
export async function useDriver(body) {
  const driver = await startDriver(option('driver', 'WebKitWebDriver'))
  try {
    return await body(driver)
  } finally {
    driver.stop()
  }
}

/// Starts the driver on a free loopback port and waits until it is ready.
/// Returns { pid, request(method, path, body), stop() }; a failed request throws an Error
/// whose `webdriver` property is the driver's error code.
/** @param {string} driverPath */
export async function startDriver(driverPath) {
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const child = spawn(driverPath, [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] })
  let exited = false
  child.on('exit', () => (exited = true))
  // A driver that could not be started has no process id; its 'error' event says why.
  const pid = child.pid
  if (pid === undefined) {
    const reason = await new Promise((resolve) => child.once('error', resolve))
    throw new Error(`could not start ${driverPath}: ${reason}`)
  }

  /** @param {string} method @param {string} path @param {unknown} [body] @returns {Promise<any>} */
  async function request(method, path, body) {
    const started = Date.now()
    const response = await fetch(base + path, {
      // Bounds a hang only (a program that never connects to the driver, say).
      signal: AbortSignal.timeout(HANG_BOUND_MS),
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    })
    const answer = await response.json()
    noteWait(`${method} ${path.replace(/^\/session\/[^/]+/, '/session/…')}`, started)
    if (!response.ok) {
      throw Object.assign(new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`), {
        webdriver: answer.value?.error,
      })
    }
    return answer.value
  }

  const driver = {
    pid,
    request,
    stop: () => {
      if (!exited) child.kill('SIGTERM')
    },
  }
  try {
    await waitFor('the driver', () => request('GET', '/status').then((s) => s.ready))
  } catch (error) {
    driver.stop()
    throw error
  }
  return driver
}

/// Opens a session on `binary` started with --automation and `extraArgs` (for instance
/// `--automation-dialogs=FOLDER`, see scriptedDialogs). Returns { id, sync, settle, close }:
/// sync(script, args) runs a script in the page; settle(expression) awaits a page promise and
/// gives { ok: value } or { err: reason, type: typeof reason }; close() ends the session and
/// waits until its program and that program's web processes have ended. With `pageLoadStrategy`
/// 'none' a navigation command answers once it has started (a refused one never loads).
/**
 * @param {Driver} driver @param {string} binary @param {string[]} [extraArgs]
 * @param {{ pageLoadStrategy?: 'normal' | 'none' }} [options]
 */
export async function openSession(driver, binary, extraArgs = [], { pageLoadStrategy = 'normal' } = {}) {
  const before = new Set(processesUnder(driver.pid))
  const created = await driver.request('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...extraArgs] },
        // The driver's own time-outs (a script 30 s) would decide a result on a slow machine:
        // only the shared hang bound ends a script or a load.
        timeouts: { script: HANG_BOUND_MS, pageLoad: HANG_BOUND_MS, implicit: 0 },
        pageLoadStrategy,
      },
    },
  })
  const id = created.sessionId
  // The program this session started and its web processes (those of earlier sessions were there
  // before). Once they have ended nothing writes into the session's folders any more.
  const own = processesUnder(driver.pid).filter((pid) => !before.has(pid))
  /** @param {string} script @param {unknown[]} [args] */
  const sync = (script, args = []) => driver.request('POST', `/session/${id}/execute/sync`, { script, args })
  // The last argument of an async script is its callback; the page's promise answers through it.
  /** @param {string} expression */
  const settle = (expression) =>
    driver.request('POST', `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => ${expression}).then(
          (value) => done({ ok: value === undefined ? null : value }),
          (reason) => done({ err: reason, type: typeof reason }))`,
      args: [],
    })
  // The driver answers before the program has closed its channels and written its log, and its
  // web processes their storage: close() waits for them, so a test's folder can then be removed.
  const close = async () => {
    await driver.request('DELETE', `/session/${id}`).catch(() => {})
    await waitFor(`the program of session ${id} to end`, () => own.every((pid) => !isRunning(pid))).catch(() => {})
  }
  return { id, sync, settle, close }
}

/** @typedef {Awaited<ReturnType<typeof openSession>>} Session */

/// A PNG screenshot (base64) of session `id`. The window paints in software, and the driver's
/// screenshot waits for the page's next paint, which an idle page never makes: the page is kept
/// repainting (an invisible opacity toggle every 16 ms) until the image has come.
/** @param {Driver} driver @param {string} id */
export async function screenshot(driver, id) {
  /** @param {string} script */
  const run = (script) => driver.request('POST', `/session/${id}/execute/sync`, { script, args: [] })
  await run(`let odd = false; window.__repaint = setInterval(() => {
    odd = !odd; document.body.style.opacity = odd ? '0.999' : '' }, 16)`)
  try {
    return await driver.request('GET', `/session/${id}/screenshot`)
  } finally {
    await run(`clearInterval(window.__repaint); document.body.style.opacity = ''`)
  }
}

// Fields of /proc/<pid>/stat after the command name (which may hold spaces).
/** @param {number | string} pid */
export function statFields(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8')
  return text.slice(text.lastIndexOf(')') + 2).split(' ')
}

/// The command name of a process (at most 15 characters).
/** @param {number} pid */
export const commandOf = (pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim()

/// True while `pid` runs (an ended process that is not reaped yet counts as ended).
/** @param {number} pid */
export function isRunning(pid) {
  try {
    return statFields(pid)[0] !== 'Z'
  } catch {
    return false
  }
}

/// Every process below `pid` (children, their children, ...), from /proc.
/** @param {number} pid @returns {number[]} */
export function processesUnder(pid) {
  /** @type {Map<number, number[]>} */
  const byParent = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const parent = Number(statFields(entry)[1])
      if (!byParent.has(parent)) byParent.set(parent, [])
      byParent.get(parent)?.push(Number(entry))
    } catch {
      // gone meanwhile
    }
  }
  /** @type {number[]} */
  const found = []
  /** @param {number} p */
  const walk = (p) => {
    for (const child of byParent.get(p) ?? []) {
      found.push(child)
      walk(child)
    }
  }
  walk(pid)
  return found
}

/// The open and save dialogs of a program started with `args` answered from `folder` instead of
/// shown (only with --automation): answer(...paths) queues answers in turn (null = cancel),
/// requests() gives what each dialog was asked with, oldest first:
/// { kind: 'open' | 'save', title, defaultPath, filters, answer }.
/** @param {string} folder */
export function scriptedDialogs(folder) {
  const answers = join(folder, 'answers')
  const log = join(folder, 'requests.jsonl')
  return {
    args: [`--automation-dialogs=${folder}`],
    /** @param {...(string | null)} paths */
    answer: (...paths) => {
      const queued = existsSync(answers) ? readFileSync(answers, 'utf8') : ''
      writeFileSync(answers, queued + paths.map((p) => `${p ?? ''}\n`).join(''))
    },
    requests: () =>
      existsSync(log)
        ? readFileSync(log, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
  }
}

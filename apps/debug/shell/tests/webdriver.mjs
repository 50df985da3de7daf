// A small W3C WebDriver client over plain fetch, for driving the real window through
// WebKitWebDriver. Shared by the window tests and the window benchmark.
import { spawn } from 'node:child_process'
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/// Calls `check` every 100 ms until it gives a truthy value (returned) or `timeoutMs` passes.
export async function waitFor(what, check, timeoutMs = 20000) {
  const until = Date.now() + timeoutMs
  for (;;) {
    try {
      const value = await check()
      if (value) return value
    } catch {
      // not yet
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

/// Starts the driver on a free loopback port and waits until it is ready.
/// Returns { pid, request(method, path, body), stop() }; a failed request throws an Error
/// whose `webdriver` property is the driver's error code.
export async function startDriver(driverPath) {
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const child = spawn(driverPath, [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] })
  let exited = false
  child.on('exit', () => (exited = true))

  async function request(method, path, body) {
    const response = await fetch(base + path, {
      // Bounds a hang only (a program that never connects to the driver, say).
      signal: AbortSignal.timeout(120_000),
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    })
    const answer = await response.json()
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`)
      error.webdriver = answer.value?.error
      throw error
    }
    return answer.value
  }

  const driver = {
    pid: child.pid,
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
/// gives { ok: value } or { err: reason, type: typeof reason }.
export async function openSession(driver, binary, extraArgs = []) {
  const created = await driver.request('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...extraArgs] } },
    },
  })
  const id = created.sessionId
  const sync = (script, args = []) => driver.request('POST', `/session/${id}/execute/sync`, { script, args })
  // The last argument of an async script is its callback; the page's promise answers through it.
  const settle = (expression) =>
    driver.request('POST', `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => ${expression}).then(
          (value) => done({ ok: value === undefined ? null : value }),
          (reason) => done({ err: reason, type: typeof reason }))`,
      args: [],
    })
  const close = () => driver.request('DELETE', `/session/${id}`).catch(() => {})
  return { id, sync, settle, close }
}

/// A PNG screenshot (base64) of session `id`. The window paints in software, and the driver's
/// screenshot waits for the page's next paint, which an idle page never makes: the page is kept
/// repainting (an invisible opacity toggle every 16 ms) until the image has come.
export async function screenshot(driver, id) {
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
export function statFields(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8')
  return text.slice(text.lastIndexOf(')') + 2).split(' ')
}

/// The command name of a process (at most 15 characters).
export const commandOf = (pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim()

/// True while `pid` runs (an ended process that is not reaped yet counts as ended).
export function isRunning(pid) {
  try {
    return statFields(pid)[0] !== 'Z'
  } catch {
    return false
  }
}

/// Every process below `pid` (children, their children, ...), from /proc.
export function processesUnder(pid) {
  const byParent = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const parent = Number(statFields(entry)[1])
      if (!byParent.has(parent)) byParent.set(parent, [])
      byParent.get(parent).push(Number(entry))
    } catch {
      // gone meanwhile
    }
  }
  const found = []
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
export function scriptedDialogs(folder) {
  const answers = join(folder, 'answers')
  const log = join(folder, 'requests.jsonl')
  return {
    args: [`--automation-dialogs=${folder}`],
    answer: (...paths) => {
      const queued = existsSync(answers) ? readFileSync(answers, 'utf8') : ''
      writeFileSync(answers, queued + paths.map((p) => `${p ?? ''}\n`).join(''))
    },
    requests: () =>
      existsSync(log)
        ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
        : [],
  }
}

// Drives the real window through WebKitWebDriver (W3C WebDriver over HTTP, plain fetch).
//   node window_test.mjs --binary <nuvex-debug> --artifacts <folder> [--probe <shell probe>]
//                        [--driver WebKitWebDriver]
// The probe is the same shell with a test command that emits events from another thread.
// Run it under a display server, e.g. xvfb-run -a.
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`)
  if (at >= 0 && process.argv[at + 1]) return process.argv[at + 1]
  if (fallback !== undefined) return fallback
  console.error(`missing --${name}`)
  process.exit(2)
}

const binary = option('binary')
const artifacts = option('artifacts')
const driverPath = option('driver', 'WebKitWebDriver')
const probe = option('probe', '')
mkdirSync(artifacts, { recursive: true })

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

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

const port = await freePort()
const base = `http://127.0.0.1:${port}`
const driver = spawn(driverPath, [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] })
let driverExited = false
driver.on('exit', () => (driverExited = true))

async function request(method, path, body) {
  const response = await fetch(base + path, {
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

async function waitFor(what, check, timeoutMs = 20000) {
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

// JSON with object keys sorted: the driver does not keep the page's key order.
const canonical = (value) =>
  JSON.stringify(value, (_, v) =>
    v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort()) : v)

function assertEqual(actual, expected, what) {
  const a = canonical(actual)
  const e = canonical(expected)
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`)
}

let session
const results = []

async function test(name, body) {
  try {
    await body()
    results.push(true)
    console.log(`ok - ${name}`)
  } catch (error) {
    results.push(false)
    console.log(`not ok - ${name}\n  ${String(error.stack || error).split('\n').join('\n  ')}`)
  }
}

const sync = (script, args = []) => request('POST', `/session/${session}/execute/sync`, { script, args })
// The last argument of an async script is its callback; the page's promise answers through it.
const settle = (expression) =>
  request('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => ${expression}).then(
        (value) => done({ ok: value === undefined ? null : value }),
        (reason) => done({ err: reason, type: typeof reason }))`,
    args: [],
  })

async function openSession(program) {
  const created = await request('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } },
    },
  })
  session = created.sessionId
  await waitFor('the page', () => sync('return document.readyState').then((s) => s === 'complete'))
  await waitFor('the version on the page', () =>
    sync(`return document.querySelector('[data-test="version"]')?.textContent`).then((t) => t === 'v0.1.9'),
  )
}

async function closeSession() {
  if (session) await request('DELETE', `/session/${session}`).catch(() => {})
  session = undefined
}

try {
  await waitFor('the driver', () => request('GET', '/status').then((s) => s.ready))
  await openSession(binary)

  await test('the page is the app on its own origin, titled "Nuvex Debug"', async () => {
    assertEqual(await request('GET', `/session/${session}/title`), 'Nuvex Debug', 'title')
    assertEqual(await request('GET', `/session/${session}/url`), 'nuvex://localhost/index.html', 'url')
    assertEqual(await sync('return [document.documentElement.lang, document.documentElement.className]'),
      ['zh-CN', 'dark'], 'root element')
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
    const props = execFileSync('xprop', ['-id', id, 'WM_NAME', 'WM_WINDOW_ROLE', 'WM_NORMAL_HINTS'], { encoding: 'utf8' })
    for (const expected of ['WM_NAME(STRING) = "Nuvex Debug"', 'WM_WINDOW_ROLE(STRING) = "main"',
      'program specified minimum size: 960 by 600']) {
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

  await test('an unknown command rejects with its plain text', async () => {
    assertEqual(await settle(`window.__NUVEX__.invoke('nope', {})`), { err: 'Command nope not found', type: 'string' },
      'invoke nope')
  })

  await test('services that are not granted are refused', async () => {
    for (const name of ['dialog.message', 'dialog.ask', 'dialog.confirm']) {
      assertEqual(await settle(`window.__NUVEX__.service('${name}', { message: 'hi' })`),
        { err: `shell service ${name} is not granted to window main`, type: 'string' }, name)
    }
    assertEqual(await settle(`window.__NUVEX__.service('shell.exec')`),
      { err: 'unknown shell service shell.exec', type: 'string' }, 'unknown service')
  })

  await test('dialogs refuse options of the wrong shape before showing anything', async () => {
    assertEqual(await settle(`window.__NUVEX__.service('dialog.save', { filters: 5 })`),
      { err: 'invalid dialog options: filters must be a list', type: 'string' }, 'save')
    assertEqual(await settle(`window.__NUVEX__.service('dialog.open', { defaultPath: 1 })`),
      { err: 'invalid dialog options: defaultPath must be a string', type: 'string' }, 'open')
  })

  await test('a message without the main frame secret is refused', async () => {
    const answer = await settle(
      `window.webkit.messageHandlers.nuvex.postMessage(JSON.stringify({ kind: 'invoke', name: 'read_text_file', args: { path: '/etc/passwd' } }))`)
    assertEqual('err' in answer, true, 'rejected')
  })

  await test('alert, confirm and prompt show nothing and return at once', async () => {
    assertEqual(await sync(`return [window.alert('hi'), window.confirm('sure?'), window.prompt('name?', 'x')]`),
      [null, false, null], 'dialog answers')
    let error
    try {
      await request('GET', `/session/${session}/alert/text`)
    } catch (e) {
      error = e.webdriver
    }
    assertEqual(error, 'no such alert', 'open dialog')
  })

  await test('navigation to another origin and new windows are refused', async () => {
    await sync(`location.href = 'http://127.0.0.1:9/elsewhere'`)
    await sync(`window.open('nuvex://localhost/index.html', '_blank')`)
    await sleep(1000)
    assertEqual(await request('GET', `/session/${session}/url`), 'nuvex://localhost/index.html', 'url after')
    assertEqual((await request('GET', `/session/${session}/window/handles`)).length, 1, 'windows')
    assertEqual(await sync(`return typeof window.__NUVEX__.invoke`), 'function', 'bridge still there')
  })

  await test('served files carry the content policy; unknown paths are not found', async () => {
    const probe = await settle(`Promise.all(['/', '/index.html', '/nope.js'].map((p) => fetch(p).then((r) =>
      [r.status, r.headers.get('content-type'), (r.headers.get('content-security-policy') || '').includes("script-src 'self'")])))`)
    assertEqual(probe.ok, [
      [200, 'text/html; charset=utf-8', true],
      [200, 'text/html; charset=utf-8', true],
      [404, 'text/plain; charset=utf-8', true],
    ], 'responses')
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
    const png = Buffer.from(await request('GET', `/session/${session}/screenshot`), 'base64')
    writeFileSync(join(artifacts, 'window.png'), png)
    assertEqual(png.subarray(1, 4).toString(), 'PNG', 'image format')
    assertEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 800], 'image size')
  })

  await test('window.close through the bridge closes the window', async () => {
    // Asked a moment later: the window may be gone before any answer could come back.
    await sync(`setTimeout(() => window.__NUVEX__.service('window.close'), 200); return null`)
    await waitFor('the window to go', async () => {
      try {
        await request('GET', `/session/${session}/title`)
        return false
      } catch (e) {
        return e.webdriver !== undefined
      }
    })
  })
  await closeSession()

  if (probe) {
    await openSession(probe)
    // Listeners that record what reaches them, as text, so key order shows.
    await sync(`window.__seen = { a: [], b: [], other: [], removed: [] };
      window.__NUVEX__.listen('debug:rx', (p) => __seen.a.push(JSON.stringify(p)));
      window.__NUVEX__.listen('debug:tx', (p) => __seen.other.push(JSON.stringify(p)));
      window.__NUVEX__.listen('debug:rx', (p) => __seen.removed.push(p))();
      window.__NUVEX__.listen('debug:rx', (p) => __seen.b.push(JSON.stringify(p)));`)

    await test('events from another thread reach every listener with the payload as written', async () => {
      const payload = '{"channelId":7,"frames":[{"atMs":@n,"peer":null,"bytes":[0,255]}],"note":"é <b>"}'
      assertEqual(await settle(`window.__NUVEX__.invoke('probe_emit', { event: 'debug:rx', payload: ${JSON.stringify(payload)}, count: 3 })`),
        { ok: 3 }, 'answer from the worker thread')
      const expected = [0, 1, 2].map((n) => payload.replace('@n', n))
      const seen = await waitFor('three events', () => sync('return __seen').then((s) => (s.a.length === 3 ? s : null)))
      assertEqual(seen, { a: expected, b: expected, other: [], removed: [] }, 'what the listeners saw')
    })

    await test('a slow page still gets every event, in order', async () => {
      await sync(`window.__slow = []; window.__NUVEX__.listen('debug:progress', (p) => {
        const until = Date.now() + 5; while (Date.now() < until) {} __slow.push(p.n) })`)
      assertEqual(await settle(`window.__NUVEX__.invoke('probe_emit', { event: 'debug:progress', payload: '{"n":@n}', count: 60 })`),
        { ok: 60 }, 'answer')
      const slow = await waitFor('sixty events', () => sync('return __slow').then((s) => (s.length === 60 ? s : null)))
      assertEqual(slow, [...Array(60).keys()], 'order')
    })
    await closeSession()
  }
} catch (error) {
  results.push(false)
  console.log(`not ok - set-up\n  ${error.stack || error}`)
} finally {
  await closeSession()
  if (!driverExited) driver.kill('SIGTERM')
}

const passed = results.filter(Boolean).length
console.log(`${passed} passed, ${results.length - passed} failed`)
process.exit(passed === results.length && results.length > 0 ? 0 : 1)

// The real window with the real backend, driven through WebKitWebDriver: the program's orderly
// end on SIGTERM and SIGINT.
//   node window_flows_test.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
// Run it under a display server, e.g. xvfb-run -a.
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { commandOf, isRunning, openSession, processesUnder, startDriver, waitFor } from './webdriver.mjs'

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`)
  if (at >= 0 && process.argv[at + 1]) return process.argv[at + 1]
  if (fallback !== undefined) return fallback
  console.error(`missing --${name}`)
  process.exit(2)
}

// The program runs from a folder of its own behind a small wrapper that records its exit
// status: the driver starts the wrapper, which is the only way to learn how the program ended.
const appFolder = realpathSync(mkdtempSync(join(tmpdir(), 'nuvex-window-flows-')))
const program = join(appFolder, 'nuvex-debug')
copyFileSync(option('binary'), program)
const statusFile = join(appFolder, 'exit-status')
const wrapper = join(appFolder, 'run-nuvex-debug')
writeFileSync(wrapper, `#!/bin/sh\n"${program}" "$@"\necho $? > "${statusFile}"\n`)
chmodSync(wrapper, 0o755)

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

function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual)
  const e = JSON.stringify(expected)
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`)
}

let driver
try {
  driver = await startDriver(option('driver', 'WebKitWebDriver'))

  for (const signal of ['SIGTERM', 'SIGINT']) {
    await test(`${signal} closes a TCP server channel with a client, ends the program with status 0`, async () => {
      rmSync(statusFile, { force: true })
      const session = await openSession(driver, wrapper)
      try {
        await waitFor('the page', () => session.sync('return document.readyState').then((s) => s === 'complete'))
        const pid = processesUnder(driver.pid).find((p) => commandOf(p) === 'nuvex-debug')
        if (pid === undefined) throw new Error('the program is not a process of the driver')
        await session.sync(`window.__peers = [];
          window.__NUVEX__.listen('debug:peer', (p) => __peers.push(p.action))`)
        const invoke = (command, args) => session.settle(`window.__NUVEX__.invoke('${command}', ${JSON.stringify(args)})`)
        assertEqual(await invoke('open_channel', { channelId: 3, kind: 'tcp-server', uri: 'tcp://127.0.0.1:0' }),
          { ok: null }, 'open')
        const local = await invoke('channel_local_addr', { channelId: 3 })
        const port = Number(/^127\.0\.0\.1:(\d+)$/.exec(local.ok)?.[1])
        if (!port) throw new Error(`channel_local_addr answered ${JSON.stringify(local)}`)

        const client = connect(port, '127.0.0.1')
        const ended = new Promise((resolve, reject) => {
          client.on('end', () => resolve('end of stream'))
          client.on('error', reject)
        })
        client.on('data', () => {})
        await waitFor('the client in the page', () => session.sync('return __peers').then((p) => p.includes('joined')))

        process.kill(pid, signal)
        assertEqual(await ended, 'end of stream', 'the client')
        client.destroy()
        await waitFor('the program to end', () => !isRunning(pid), 30000)
        await waitFor('the exit status', () => existsSync(statusFile), 30000)
        assertEqual(readFileSync(statusFile, 'utf8').trim(), '0', 'exit status')
      } finally {
        await session.close()
      }
    })
  }
} catch (error) {
  results.push(false)
  console.log(`not ok - set-up\n  ${error.stack || error}`)
} finally {
  driver?.stop()
  rmSync(appFolder, { recursive: true, force: true })
}

const passed = results.filter(Boolean).length
console.log(`${passed} passed, ${results.length - passed} failed`)
process.exit(passed === results.length && results.length > 0 ? 0 : 1)

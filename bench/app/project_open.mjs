// Opening a project in the real window with the real backend, through WebKitWebDriver: the
// time from the click on the open-project button to the frame after the channel list shows
// the loaded channels. Two cases: 200 channels while none is open, and 20 channels while 20
// UDP channels are open (each closed in turn before the list is replaced).
//   xvfb-run -a node project_open.mjs --binary <nuvex-debug> [--driver WebKitWebDriver] [--runs 5]
// The open dialog is answered by the program's automation path. Prints figures; never fails on a time.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import {
  copyProgram, openSession, option, scriptedDialogs, startDriver, useOwnProfile, waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

const runs = Number(option('runs', '5'))

// The program and its per-user folders in a scratch folder, so nothing lands in $HOME or the build.
const { folder: scratch, binary } = copyProgram('nuvex-bench-project-')
useOwnProfile(scratch)
const dialogFolder = join(scratch, 'dialogs')
mkdirSync(dialogFolder)
const dialogs = scriptedDialogs(dialogFolder)

const udpChannel = (id) => ({ id, name: `UDP ${id}`, type: 'udp', udp: { host: '127.0.0.1', port: 0 } })
const serialChannel = (id) => ({ id, name: `Line ${id}`, type: 'serial', serial: { port: `/dev/ttyUSB${id}` } })

function projectFile(name, channels) {
  const path = join(scratch, name)
  writeFileSync(path, JSON.stringify({ format_version: 1, name: 'Bench', channels }, null, 2) + '\n')
  return path
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

// Clicks the open button and answers when the list holds `count` items, one frame later.
const measureScript = (count) => `
  const done = arguments[arguments.length - 1]
  const list = () => document.querySelectorAll('[data-test="sidebar"] [data-test="channel-name"]').length
  const started = performance.now()
  const observer = new MutationObserver(check)
  function check() {
    if (list() !== ${count}) return
    observer.disconnect()
    requestAnimationFrame(() => done(performance.now() - started))
  }
  observer.observe(document.querySelector('[data-test="sidebar"]'), { childList: true, subtree: true })
  document.querySelector('[data-test="project-open"]').click()`

let driver
try {
  driver = await startDriver(option('driver', 'WebKitWebDriver'))
  const session = await openSession(driver, binary, dialogs.args)
  const asyncScript = (script) => driver.request('POST', `/session/${session.id}/execute/async`, { script, args: [] })
  const ready = () => waitFor('the page', () => session.sync(`return !!document.querySelector('[data-test="sidebar"]')`))
  await ready()

  const cases = [
    {
      name: '200 channels, none open',
      file: projectFile('two-hundred.json', Array.from({ length: 200 }, (_, i) => serialChannel(i + 1))),
      count: 200,
      before: async () => {
        await session.sync(`localStorage.setItem('debug-channels', '[]'); location.reload()`)
        await ready()
      },
    },
    {
      name: '20 channels, 20 open before',
      file: projectFile('twenty.json', Array.from({ length: 20 }, (_, i) => udpChannel(i + 101))),
      count: 20,
      before: async () => {
        const open = Array.from({ length: 20 }, (_, i) => udpChannel(i + 1))
        await session.sync(`localStorage.setItem('debug-channels', ${JSON.stringify(JSON.stringify(open))}); location.reload()`)
        await ready()
        // Opened through the bridge; the page's list follows their states as for its own opens.
        const opened = await session.settle(`(async () => {
          let open = 0
          const seen = new Promise((resolve) => window.__NUVEX__.listen('debug:state', (p) => {
            if (p.state === 'open' && ++open === 20) resolve(open)
          }))
          for (let id = 1; id <= 20; id++) {
            await window.__NUVEX__.invoke('open_channel', { channelId: id, kind: 'udp', uri: 'udp://127.0.0.1:0' })
          }
          return seen
        })()`)
        if (opened.ok !== 20) throw new Error(`opening the channels: ${JSON.stringify(opened)}`)
      },
    },
  ]

  for (const c of cases) {
    const times = []
    for (let run = 0; run < runs; run += 1) {
      await c.before()
      dialogs.answer(c.file)
      times.push(await asyncScript(measureScript(c.count)))
    }
    const shown = times.map((t) => t.toFixed(1)).join(', ')
    console.log(`open project, ${c.name}: median ${median(times).toFixed(1)} ms (runs: ${shown})`)
  }
  await session.close()
} finally {
  driver?.stop()
  rmSync(scratch, { recursive: true, force: true })
}

// @ts-check
// Opening a project in the real window with the real backend, through WebKitWebDriver: the
// time from the click on the open-project button (the dialog is answered at once) to the paint
// after the channel list shows the loaded channels: the header counts them and the first card
// is drawn. Three cases: 200 channels and 10 000 channels while none is open, and 20 channels
// while 20 UDP channels are open (each closed in turn before the list is replaced). Then, with
// the 10 000 channels listed, the time from each key of a filter typed and erased again to the
// paint after the list answers it.
//   xvfb-run -a node project_open.mjs --binary <nuvex-debug> [--driver WebKitWebDriver] [--runs 5]
// The open dialog is answered by the program's automation path. Prints figures; never fails on a time.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import {
  copyProgram,
  openSession,
  option,
  scriptedDialogs,
  useDriver,
  useOwnProfile,
  waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

/** @typedef {import('../../apps/debug/shell/tests/webdriver.mjs').Driver} Driver */

const runs = Number(option('runs', '5'))

// The program and its per-user folders in a scratch folder, so nothing lands in $HOME or the build.
const { folder: scratch, binary } = copyProgram('nuvex-bench-project-')
useOwnProfile(scratch)
const dialogFolder = join(scratch, 'dialogs')
mkdirSync(dialogFolder)
const dialogs = scriptedDialogs(dialogFolder)

/** @param {number} id */
const udpChannel = (id) => ({ id, name: `UDP ${id}`, type: 'udp', udp: { host: '127.0.0.1', port: 0 } })
/** @param {number} id */
const serialChannel = (id) => ({ id, name: `Line ${id}`, type: 'serial', serial: { port: `/dev/ttyUSB${id}` } })

/** @param {string} name @param {object[]} channels */
function projectFile(name, channels) {
  const path = join(scratch, name)
  writeFileSync(path, JSON.stringify({ format_version: 1, name: 'Bench', channels }, null, 2) + '\n')
  return path
}

/** @param {number[]} values */
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

// Resolves after the paint that follows the next frame: a timer queued from the frame's
// callback runs once that frame's layout and paint are done.
const AFTER_PAINT =
  'const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))'

// Clicks the open button and answers once the header counts `count` channels and the card of
// `first` is drawn, after the paint that shows them.
/** @param {number} count @param {string} first */
const measureScript = (count, first) => `
  const done = arguments[arguments.length - 1]
  ${AFTER_PAINT}
  const sidebar = document.querySelector('[data-test="sidebar"]')
  const shown = () =>
    document.querySelector('[data-test="channel-count"]').textContent.trim().startsWith('${count} ') &&
    [...sidebar.querySelectorAll('[data-test="channel-name"]')].some((name) => name.textContent === ${JSON.stringify(first)})
  const started = performance.now()
  const observer = new MutationObserver(check)
  function check() {
    if (!shown()) return
    observer.disconnect()
    afterPaint().then(() => done(performance.now() - started))
  }
  observer.observe(document.body, { childList: true, subtree: true, characterData: true })
  document.querySelector('[data-test="project-open"]').click()`

// Types `text` into the channel filter one key at a time and erases it again; answers the time
// from each key to the paint after it.
/** @param {string} text */
const filterScript = (text) => `
  const done = arguments[arguments.length - 1]
  ${AFTER_PAINT}
  const input = document.querySelector('[data-test="filter-input"]')
  const text = ${JSON.stringify(text)}
  const values = []
  for (let n = 1; n <= text.length; n++) values.push(text.slice(0, n))
  for (let n = text.length - 1; n >= 0; n--) values.push(text.slice(0, n))
  ;(async () => {
    const times = []
    for (const value of values) {
      await afterPaint()
      const started = performance.now()
      input.value = value
      input.dispatchEvent(new Event('input', { bubbles: true }))
      await afterPaint()
      times.push(performance.now() - started)
    }
    done(times)
  })()`

/** @param {Driver} driver */
async function measureAll(driver) {
  const session = await openSession(driver, binary, dialogs.args)
  /** @param {string} script */
  const asyncScript = (script) => driver.request('POST', `/session/${session.id}/execute/async`, { script, args: [] })
  const ready = () =>
    waitFor('the page', () => session.sync(`return !!document.querySelector('[data-test="sidebar"]')`))
  await ready()

  const startEmpty = async () => {
    await session.sync(`localStorage.setItem('debug-channels', '[]'); location.reload()`)
    await ready()
  }
  /** @param {string} name @param {number} count */
  const serialProject = (name, count) =>
    projectFile(
      name,
      Array.from({ length: count }, (_, i) => serialChannel(i + 1)),
    )

  const tenThousand = {
    name: '10 000 channels, none open',
    file: serialProject('ten-thousand.json', 10_000),
    count: 10_000,
    first: 'Line 1',
    before: startEmpty,
  }
  const cases = [
    {
      name: '200 channels, none open',
      file: serialProject('two-hundred.json', 200),
      count: 200,
      first: 'Line 1',
      before: startEmpty,
    },
    tenThousand,
    {
      name: '20 channels, 20 open before',
      file: projectFile(
        'twenty.json',
        Array.from({ length: 20 }, (_, i) => udpChannel(i + 101)),
      ),
      count: 20,
      first: 'UDP 101',
      before: async () => {
        const open = Array.from({ length: 20 }, (_, i) => udpChannel(i + 1))
        await session.sync(
          `localStorage.setItem('debug-channels', ${JSON.stringify(JSON.stringify(open))}); location.reload()`,
        )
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
      times.push(await asyncScript(measureScript(c.count, c.first)))
    }
    const shown = times.map((t) => t.toFixed(1)).join(', ')
    console.log(`open project, ${c.name}: median ${median(times).toFixed(1)} ms (runs: ${shown})`)
  }

  // The filter over 10 000 listed channels: typing "line 12" narrows the list from all of them
  // to 111, erasing it brings every channel back.
  await tenThousand.before()
  dialogs.answer(tenThousand.file)
  await asyncScript(measureScript(tenThousand.count, tenThousand.first))
  const keys = []
  for (let run = 0; run < runs; run += 1) keys.push(...(await asyncScript(filterScript('line 12'))))
  const slowest = Math.max(...keys)
  console.log(
    `filter key, 10 000 channels listed: median ${median(keys).toFixed(1)} ms, slowest ${slowest.toFixed(1)} ms ` +
      `(${keys.length} keys)`,
  )
  await session.close()
}

try {
  await useDriver(measureAll)
} finally {
  rmSync(scratch, { recursive: true, force: true })
}

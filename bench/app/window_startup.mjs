// @ts-check
// The window's start-up time and its memory at idle, through WebKitWebDriver, beside WebKitGTK's
// own MiniBrowser on a one-word page.
//   xvfb-run -a node window_startup.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
//        [--minibrowser <path>] [--runs 5] [--idle-seconds 5] [--channels 200]
// Three set-ups, each run --runs times:
//   - the program with no stored channel,
//   - the program with --channels stored channels (seeded once through the page's storage),
//   - MiniBrowser started with --automation, then sent to a data: page holding one word,
// the last two taking turns run by run, since their ratio is the figure.
// Per run: "start to first paint" is from the process's start (kernel start time, 10 ms ticks) to
// the page's first contentful paint (the page's performance timeline on the same wall clock);
// "to list drawn" is to the moment the driver first sees the header count every stored channel
// and the first channel's card drawn (the list draws only the cards in view; polled, so it is
// late by up to one round trip). After the idle wait, the resident memory of
// the program and of its WebKit child processes is read from /proc (RSS counts shared pages
// once per process; PSS shares them out). Prints figures; never fails on a time.
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, rmSync } from 'node:fs'
import { loadavg } from 'node:os'

import {
  commandOf,
  copyProgram,
  isRunning,
  openSession,
  option,
  pageShown,
  processesUnder,
  sleep,
  statFields,
  useDriver,
  useOwnProfile,
  waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

/** @typedef {import('../../apps/debug/shell/tests/webdriver.mjs').Driver} Driver */
/** @typedef {import('../../apps/debug/shell/tests/webdriver.mjs').Session} Session */

const runs = Number(option('runs', '5'))
const idleSeconds = Number(option('idle-seconds', '5'))
const channelCount = Number(option('channels', '200'))
const miniBrowser = option('minibrowser', '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser')

// Figures of the frame alone (no channel list, dialog or panels), measured on this machine.
const FRAME_ALONE = { rss: 475.6, pss: 291 }

// The program and its per-user folders in a scratch folder, so nothing lands in $HOME or the build.
const { folder: scratch, binary } = copyProgram('nuvex-bench-window-')
useOwnProfile(scratch)

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim())

// The wall-clock time a process started: its age on the boot clock (btime is whole seconds only).
/** @param {number} pid */
function startedAtMs(pid) {
  const now = Date.now()
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return now - (uptime - Number(statFields(pid)[19]) / ticksPerSecond) * 1000
}

/** @param {number} pid */
function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const rss = Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)?.[1] ?? 0)
  let pss = 0
  try {
    pss = Number(/^Pss:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0)
  } catch {
    // smaps_rollup needs a newer kernel; PSS is then not shown
  }
  return { rss, pss }
}

/** @param {number[]} values */
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
/** @param {number} kib */
const mib = (kib) => (kib / 1024).toFixed(1)
// The header counts `cards` channels and, when there are any, the first one's card is drawn.
/** @param {number} cards */
const listShown = (cards) => `
  const count = document.querySelector('[data-test="channel-count"]')
  if (count === null || !count.textContent.trim().startsWith('${cards} ')) return false
  return ${cards} === 0 || [...document.querySelectorAll('[data-test="entity-card"] [data-test="channel-name"]')]
    .some((name) => name.textContent === 'bench 1')`
const paintScript = `return [performance.timeOrigin, performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime]`

// Stored records as the page writes them (its load fills in every default).
/** @param {number} n */
function storedChannels(n) {
  return JSON.stringify(
    Array.from({ length: n }, (_, at) => ({
      id: at + 1,
      name: `bench ${at + 1}`,
      type: ['serial', 'tcp-client', 'tcp-server', 'udp'][at % 4],
      tcpClient: { host: `10.0.${at >> 8}.${at & 255}`, port: 502 },
    })),
  )
}

// Set before the first run.
/** @type {Driver} */
let driver

// One start of `program`; `loaded` waits until the page counts as drawn and gives that moment.
/** @param {string} program @param {string} name @param {(session: Session) => Promise<number>} loaded */
async function measure(program, name, loaded) {
  const requested = Date.now()
  const session = await openSession(driver, program)
  const drawnAt = await loaded(session)
  const [origin, paint] = await session.sync(paintScript)
  const pid = processesUnder(driver.pid).find((p) => commandOf(p) === name.slice(0, 15))
  if (pid === undefined || paint === undefined) throw new Error(`no ${name} process or no paint entry`)
  const started = startedAtMs(pid)
  await sleep(idleSeconds * 1000)
  const processes = [pid, ...processesUnder(pid)].map((p) => ({ pid: p, name: commandOf(p), ...memoryKiB(p) }))
  await session.close()
  await waitFor(`${name} to end`, () => !isRunning(pid))
  return {
    firstPaint: origin + paint - started,
    drawn: drawnAt - started,
    requestToPaint: origin + paint - requested,
    rss: processes.reduce((sum, p) => sum + p.rss, 0),
    pss: processes.reduce((sum, p) => sum + p.pss, 0),
    processes,
  }
}

/** @typedef {Awaited<ReturnType<typeof measure>>} Sample */

/** @param {number} cards @returns {(session: Session) => Promise<number>} */
const programDrawn = (cards) => async (session) => {
  await waitFor(`the list of ${cards} channels`, () => session.sync(listShown(cards)))
  return Date.now()
}

/** @param {Session} session */
async function miniBrowserDrawn(session) {
  await driver.request('POST', `/session/${session.id}/url`, { url: 'data:text/html,<p>blank</p>' })
  return Date.now()
}

/** @param {string} label @param {Sample[]} samples */
function report(label, samples) {
  /** @param {'firstPaint' | 'drawn' | 'rss' | 'pss'} key @param {string} unit @param {(v: number) => string} format */
  const figure = (key, unit, format) =>
    `${format(median(samples.map((s) => s[key])))} ${unit} (min ${format(Math.min(...samples.map((s) => s[key])))}, ` +
    `max ${format(Math.max(...samples.map((s) => s[key])))})`
  /** @param {number} v */
  const ms = (v) => v.toFixed(0)
  console.log(`${label}, median of ${samples.length} runs:`)
  console.log(`  start to first paint   ${figure('firstPaint', 'ms', ms)}`)
  console.log(`  start to list drawn    ${figure('drawn', 'ms', ms)}`)
  console.log(`  idle RSS, all processes  ${figure('rss', 'MiB', mib)}`)
  console.log(`  idle PSS, all processes  ${figure('pss', 'MiB', mib)}`)
}

/** @param {string} label @param {number} n @param {Sample} s */
function printRun(label, n, s) {
  console.log(
    `${label} run ${n}: first paint ${s.firstPaint.toFixed(0)} ms, drawn ${s.drawn.toFixed(0)} ms, ` +
      `idle RSS ${mib(s.rss)} MiB, PSS ${mib(s.pss)} MiB: ` +
      s.processes.map((p) => `${p.name} ${mib(p.rss)}/${mib(p.pss)}`).join(', '),
  )
}

// Each set-up of `setUps` run `runs` times, taking turns run by run, so a drift of the machine's
// speed during the series weighs on each of them alike (MiniBrowser's own median moved by up to
// 190 ms between two series run one after the other).
/** @param {{ label: string, run: () => Promise<Sample> }[]} setUps @returns {Promise<Sample[][]>} */
async function inTurns(setUps) {
  /** @type {Sample[][]} */
  const samples = setUps.map(() => [])
  for (let n = 1; n <= runs; ++n) {
    for (const [at, { label, run }] of setUps.entries()) {
      const s = await run()
      samples[at].push(s)
      printRun(label, n, s)
    }
  }
  return samples
}

async function main() {
  console.log(
    `load average before: ${loadavg()
      .map((v) => v.toFixed(2))
      .join(' ')}`,
  )
  const [empty] = await inTurns([{ label: 'no channels', run: () => measure(binary, 'nuvex-debug', programDrawn(0)) }])

  // Seed the stored list through the page itself, then let the program end so it is written out.
  const seed = await openSession(driver, binary)
  await pageShown(seed.sync)
  await seed.sync(`localStorage.setItem('debug-channels', arguments[0])`, [storedChannels(channelCount)])
  await seed.close()
  await sleep(1000)

  const withMini = existsSync(miniBrowser)
  const [full, mini = []] = await inTurns([
    { label: `${channelCount} channels`, run: () => measure(binary, 'nuvex-debug', programDrawn(channelCount)) },
    ...(withMini ? [{ label: 'MiniBrowser', run: () => measure(miniBrowser, 'MiniBrowser', miniBrowserDrawn) }] : []),
  ])

  report('nuvex-debug, no stored channel', empty)
  report(`nuvex-debug, ${channelCount} stored channels`, full)
  if (mini.length > 0) {
    report('MiniBrowser, one-word data: page', mini)
    const ours = median(full.map((s) => s.firstPaint))
    const theirs = median(mini.map((s) => s.firstPaint))
    console.log(
      `start to first paint, ${channelCount} channels over MiniBrowser: ${(ours / theirs).toFixed(2)} ` +
        `(${ours.toFixed(0)} ms / ${theirs.toFixed(0)} ms)`,
    )
  } else {
    console.log(`MiniBrowser not found at ${miniBrowser}: no ratio`)
  }
  const pageRss = median(empty.map((s) => s.rss)) / 1024
  const pagePss = median(empty.map((s) => s.pss)) / 1024
  console.log(
    `idle memory, full page without channels against the frame alone (${FRAME_ALONE.rss} MiB RSS, ` +
      `${FRAME_ALONE.pss} MiB PSS): RSS ${(pageRss - FRAME_ALONE.rss).toFixed(1)} MiB, PSS ${(pagePss - FRAME_ALONE.pss).toFixed(1)} MiB`,
  )
  console.log(
    `load average after: ${loadavg()
      .map((v) => v.toFixed(2))
      .join(' ')}`,
  )
}

try {
  await useDriver(async (started) => {
    driver = started
    await main()
  })
} finally {
  rmSync(scratch, { recursive: true, force: true })
}

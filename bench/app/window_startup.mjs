// The window's start-up time and its memory at idle, through WebKitWebDriver.
//   xvfb-run -a node window_startup.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
//                                       [--runs 5] [--idle-seconds 5]
// Per run: the program is started by the driver; "start to first paint" is from the process's
// start (kernel start time, 10 ms ticks) to the page's first contentful paint (the page's
// performance timeline on the same wall clock); "to ready" is to the moment the version read
// through the bridge shows. After the idle wait, the resident memory of the program and of its
// WebKit child processes is read from /proc (RSS counts shared pages once per process; PSS
// shares them out). Prints figures; never fails on a time.
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import {
  commandOf, isRunning, openSession, processesUnder, sleep, startDriver, statFields, waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`)
  if (at >= 0 && process.argv[at + 1]) return process.argv[at + 1]
  if (fallback !== undefined) return fallback
  console.error(`missing --${name}`)
  process.exit(2)
}

const runs = Number(option('runs', '5'))
const idleSeconds = Number(option('idle-seconds', '5'))

// The program and its per-user folders in a scratch folder, so nothing lands in $HOME or the build.
const scratch = mkdtempSync(join(tmpdir(), 'nuvex-bench-window-'))
const binary = join(scratch, 'nuvex-debug')
copyFileSync(option('binary'), binary)
for (const [name, folder] of [['XDG_DATA_HOME', 'data'], ['XDG_CACHE_HOME', 'cache'], ['XDG_CONFIG_HOME', 'config']]) {
  process.env[name] = join(scratch, folder)
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim())

// The wall-clock time a process started: its age on the boot clock (btime is whole seconds only).
function startedAtMs(pid) {
  const now = Date.now()
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return now - (uptime - Number(statFields(pid)[19]) / ticksPerSecond) * 1000
}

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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const mib = (kib) => (kib / 1024).toFixed(1)

const driver = await startDriver(option('driver', 'WebKitWebDriver'))
const samples = []
try {
  for (let run = 1; run <= runs; ++run) {
    const requested = Date.now()
    const session = await openSession(driver, binary)
    await waitFor('the version on the page', () =>
      session.sync(`return document.querySelector('[data-test="version"]')?.textContent`).then((t) => t === '0.1.9'))
    const ready = Date.now()
    const [origin, paint] = await session.sync(
      `return [performance.timeOrigin, performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime]`)
    const app = processesUnder(driver.pid).find((pid) => commandOf(pid) === 'nuvex-debug')
    if (app === undefined || paint === undefined) throw new Error('no program process or no paint entry')
    const started = startedAtMs(app)

    await sleep(idleSeconds * 1000)
    const processes = [app, ...processesUnder(app)].map((pid) => ({ pid, name: commandOf(pid), ...memoryKiB(pid) }))
    const sample = {
      firstPaint: origin + paint - started,
      ready: ready - started,
      requestToPaint: origin + paint - requested,
      rss: processes.reduce((sum, p) => sum + p.rss, 0),
      pss: processes.reduce((sum, p) => sum + p.pss, 0),
    }
    samples.push(sample)
    console.log(`run ${run}: start to first paint ${sample.firstPaint.toFixed(0)} ms, to ready ${sample.ready.toFixed(0)} ms ` +
      `(driver request to paint ${sample.requestToPaint.toFixed(0)} ms); idle RSS ${mib(sample.rss)} MiB, PSS ${mib(sample.pss)} MiB: ` +
      processes.map((p) => `${p.name} ${mib(p.rss)}/${mib(p.pss)}`).join(', '))
    await session.close()
    await waitFor('the program to end', () => !isRunning(app), 30000)
  }
  const figure = (key, unit, format) =>
    `${format(median(samples.map((s) => s[key])))} ${unit} (min ${format(Math.min(...samples.map((s) => s[key])))}, ` +
    `max ${format(Math.max(...samples.map((s) => s[key])))})`
  const ms = (v) => v.toFixed(0)
  const mb = (v) => mib(v)
  console.log(`median of ${runs} runs:`)
  console.log(`  start to first paint   ${figure('firstPaint', 'ms', ms)}`)
  console.log(`  start to page ready    ${figure('ready', 'ms', ms)}`)
  console.log(`  idle RSS, program + WebKit processes  ${figure('rss', 'MiB', mb)}`)
  console.log(`  idle PSS, program + WebKit processes  ${figure('pss', 'MiB', mb)}`)
} finally {
  driver.stop()
  rmSync(scratch, { recursive: true, force: true })
}

// @ts-check
// The real window taking TCP traffic into an open TCP client channel with the traffic view shown
// (hex), through WebKitWebDriver.
//   xvfb-run -a node window_flood.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
//        [--seconds 20] [--rates flood,10,20,40] [--clicks 5] [--settle 30]
// Each rate is one run in a fresh program: "flood" writes as fast as the socket takes it; a
// number is a steady rate in MB/s (10^6 bytes) of paced 8 KiB writes. Every chunk is its write
// time, "@<epoch ms>;" over and over, so the page's newest line on screen tells how old the data
// it shows is (read from the drawn rows each animation frame, hex decoded).
// Per run it prints, each against its goal:
// - the age of the newest line on screen while the data flows (the longest and the 99th
//   percentile), and how long after the sender stopped the screen showed the last chunk written;
// - the gaps between the page's animation frames while the data flows;
// - how long a WebDriver click on Pause / Resume took to reach the page (from the moment the
//   click was sent to the page's click handler), for `clicks` clicks spread over the run;
// - the resident memory of the program and its WebKit processes: before, the highest while the
//   data flows, and once the view has settled (program and WebKit together);
// - the bytes sent against the channel's RX counter once it has settled, and lag warnings;
// - the CPU time the program and its WebKit processes took from the start until the counter
//   settled, per MB counted: what a byte costs, which a loaded machine changes less than the
//   figures above.
// Then the highest steady rate with every byte counted, no lag warning and the view never more
// than the goal behind. Prints figures; never fails on one.
import { readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { loadavg } from 'node:os'
import { join } from 'node:path'

import {
  commandOf,
  copyProgram,
  listenOnLoopback,
  openSession,
  option,
  processesUnder,
  sleep,
  statFields,
  useDriver,
  useOwnProfile,
  waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

/** @typedef {import('../../apps/debug/shell/tests/webdriver.mjs').Driver} Driver */
/** @typedef {import('../../apps/debug/shell/tests/webdriver.mjs').Session} Session */

const seconds = Number(option('seconds', '20'))
const rates = option('rates', 'flood,10,20,40').split(',')
const clicks = Number(option('clicks', '5'))
const settleSeconds = Number(option('settle', '30'))

// The goals the figures are printed against.
const GOAL = {
  ageMs: 1000, // the newest line on screen at most this old while a steady rate flows
  currentMs: 2000, // the last chunk on screen at most this long after the sender stopped
  gapP99Ms: 50, // frame gaps under a flood
  gapLongestMs: 250,
  clickMs: 100, // a click reaches the page
  growthMiB: 150, // program and WebKit together, under a flood
}

const { folder: scratch, binary } = copyProgram('nuvex-bench-flood-')
const logFile = join(scratch, 'nuvex-debug.log')
useOwnProfile(scratch)

/** @param {number} pid */
const rssKiB = (pid) => Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)
// Resident memory of the program and of its WebKit processes, in KiB.
/** @typedef {{ program: number, webkit: number }} Memory */
/** @param {number} driverPid @returns {{ program: number, webkit: number }} */
function memory(driverPid) {
  const found = { program: 0, webkit: 0 }
  for (const pid of processesUnder(driverPid)) {
    try {
      const name = commandOf(pid)
      if (name === 'nuvex-debug') found.program += rssKiB(pid)
      else if (name.startsWith('WebKit')) found.webkit += rssKiB(pid)
    } catch {
      // gone meanwhile
    }
  }
  return found
}
// CPU seconds (user and system) of the program and of its WebKit processes so far.
/** @param {number} driverPid @returns {{ program: number, webkit: number }} */
function cpuSeconds(driverPid) {
  const found = { program: 0, webkit: 0 }
  for (const pid of processesUnder(driverPid)) {
    try {
      const name = commandOf(pid)
      const fields = statFields(pid)
      const seconds = (Number(fields[11]) + Number(fields[12])) / 100 // utime + stime, in ticks
      if (name === 'nuvex-debug') found.program += seconds
      else if (name.startsWith('WebKit')) found.webkit += seconds
    } catch {
      // gone meanwhile
    }
  }
  return found
}
/** @param {number} kib */
const mib = (kib) => kib / 1024
/** @param {Memory} m */
const rssText = (m) =>
  `${mib(m.program + m.webkit).toFixed(0)} MiB (program ${mib(m.program).toFixed(0)}, WebKit ${mib(m.webkit).toFixed(0)})`
const lagWarnings = () => {
  try {
    return readFileSync(logFile, 'utf8')
      .split('\n')
      .filter((l) => l.includes('debug event receiver lagged')).length
  } catch {
    return 0
  }
}
const load = () =>
  loadavg()
    .map((l) => l.toFixed(1))
    .join(' ')
/** @param {boolean} met */
const verdict = (met) => (met ? 'met' : 'MISSED')
/** @param {number[]} sorted @param {number} p */
const percentile = (sorted, p) =>
  sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN

// In the page, each animation frame: the gap since the last one, and the write time carried by
// the newest line on screen (the last drawn rows, hex decoded), both kept with Date.now().
const watchFrames = `window.__gaps = []; window.__shown = []; window.__clicks = []; let last = performance.now();
  const rows = () => document.querySelector('[data-test="rx-rows"]');
  const newestWriteTime = () => {
    const list = rows();
    if (!list) return null;
    let text = '';
    for (let row = list.lastElementChild, n = 0; row && n < 4; row = row.previousElementSibling, n++) {
      text = (row.querySelector('.rx-bytes')?.textContent ?? '') + text; // a row goes on where the one above ends
    }
    const ascii = text.split(/\\s+/).filter(Boolean).map((h) => String.fromCharCode(parseInt(h, 16))).join('');
    const found = [...ascii.matchAll(/@(\\d{13});/g)];
    return found.length ? Number(found[found.length - 1][1]) : null;
  };
  const frame = () => {
    const now = performance.now(); __gaps.push([Date.now(), now - last]); last = now;
    // A paused view shows its frozen copy: not counted.
    const paused = document.querySelector('[data-test="rx-pause"]').classList.contains('warn');
    const at = paused ? null : newestWriteTime(); if (at !== null) __shown.push([Date.now(), at]);
    if (!window.__stopFrames) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  document.querySelector('[data-test="rx-pause"]').addEventListener('click', () => __clicks.push(Date.now()), { capture: true })`
// The channel's RX counter, from the page's store.
const rxCounter = `return document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.channels.channels[0].stats.rxBytes`

// 8 KiB of "@<ms>;" for the write time `ms`.
/** @param {number} ms */
function chunkAt(ms) {
  const mark = `@${ms};`
  return Buffer.from(mark.repeat(Math.ceil(8192 / mark.length)).slice(0, 8192), 'latin1')
}

// A WebDriver click on the element `selector`; answers the time it was sent.
/** @param {Driver} driver @param {Session} session @param {string} selector */
async function click(driver, session, selector) {
  const found = await driver.request('POST', `/session/${session.id}/element`, {
    using: 'css selector',
    value: selector,
  })
  const element = Object.values(found)[0]
  const sentAt = Date.now()
  await driver.request('POST', `/session/${session.id}/element/${element}/click`, {})
  return sentAt
}

/** @param {string} rate @param {Driver} driver */
async function run(rate, driver) {
  const before = lagWarnings()
  const loadBefore = load()
  const session = await openSession(driver, binary)
  let sent = 0
  /** @type {import('node:net').Socket | undefined} */
  let peer
  const server = createServer((socket) => (peer = socket))
  const port = await listenOnLoopback(server)
  try {
    await waitFor('the page', () => session.sync(`return !!document.querySelector('[data-test="rx-pane"]')`))
    await session.sync(
      `window.__reloading = true; localStorage.setItem('debug-channels', ${JSON.stringify(JSON.stringify([{ id: 1, name: 'Flood', type: 'tcp-client' }]))}); location.reload()`,
    )
    await waitFor('the page again', () =>
      session.sync(
        `return !window.__reloading && document.readyState === 'complete' && !!document.querySelector('[data-test="rx-pane"]')`,
      ),
    )
    const uri = `tcp://127.0.0.1:${port}?connect_timeout=5000&nodelay=true`
    await session.settle(
      `window.__NUVEX__.invoke('open_channel', { channelId: 1, kind: 'tcp-client', uri: ${JSON.stringify(uri)} })`,
    )
    const socket = await waitFor('the connection', () => peer)
    await waitFor('the channel open', () =>
      session.sync(`return !document.querySelector('[data-test="tx-send"]').disabled`),
    )
    await sleep(1000)
    const rssBefore = memory(driver.pid)
    const cpuBefore = cpuSeconds(driver.pid)
    let rssPeak = rssBefore
    const sampler = setInterval(() => {
      const now = memory(driver.pid)
      if (now.program + now.webkit > rssPeak.program + rssPeak.webkit) rssPeak = now
    }, 500)

    await session.sync(watchFrames)
    const started = Date.now()
    const end = started + seconds * 1000
    let lastChunkAt = 0
    let stoppedAt = 0
    /** @param {Buffer} chunk @param {number} at its write time */
    const write = (chunk, at) => {
      lastChunkAt = at
      sent += chunk.length
      return socket.write(chunk)
    }
    const writer = (async () => {
      while (Date.now() < end) {
        if (rate === 'flood') {
          // One chunk per millisecond is stamped fresh; the ones in between share it.
          let at = Date.now()
          let chunk = chunkAt(at)
          while (Date.now() < end && write(chunk, at)) {
            if (Date.now() !== at) {
              at = Date.now()
              chunk = chunkAt(at)
            }
          }
          if (Date.now() < end) await new Promise((resolve) => socket.once('drain', resolve))
        } else {
          const due = ((Date.now() - started) / 1000) * Number(rate) * 1e6
          const at = Date.now()
          const chunk = chunkAt(at)
          while (sent + chunk.length <= due) write(chunk, at)
          await sleep(2)
        }
      }
      stoppedAt = Date.now()
    })()
    // Clicks on Pause and Resume in turn, spread over the run (each Pause is resumed at once).
    /** @type {number[]} */
    const clickSent = []
    for (let i = 0; i < clicks; i++) {
      await sleep((seconds * 1000) / (clicks + 1))
      clickSent.push(await click(driver, session, '[data-test="rx-pause"]'))
      clickSent.push(await click(driver, session, '[data-test="rx-pause"]'))
    }
    await writer

    // Until the last chunk written is on screen, or `settle` seconds pass (a figure: "not within").
    /** @type {number | null} */
    let currentAfter = null
    const settleEnd = Date.now() + settleSeconds * 1000
    while (currentAfter === null && Date.now() < settleEnd) {
      const shown = await session.sync(`return __shown.length ? __shown[__shown.length - 1] : null`)
      if (shown && shown[1] >= lastChunkAt) currentAfter = shown[0] - stoppedAt
      else await sleep(100)
    }
    // Per animation frame [when, gap] and [when, write time shown]; each click's arrival.
    /** @type {{ gaps: [number, number][], shown: [number, number][], clicked: number[] }} */
    const { gaps, shown, clicked } = await session.sync(
      `window.__stopFrames = true; return { gaps: __gaps, shown: __shown, clicked: __clicks }`,
    )

    // The counter once it has stopped moving.
    let counted = -1
    for (;;) {
      await sleep(1000)
      const now = await session.sync(rxCounter)
      if (now === counted || now >= sent) {
        counted = now
        break
      }
      counted = now
    }
    const cpuAfter = cpuSeconds(driver.pid)
    await sleep(2000) // time for memory to be given back
    clearInterval(sampler)
    const rssAfter = memory(driver.pid)
    const lagged = lagWarnings() - before

    const flowing = gaps
      .filter(([at]) => at <= stoppedAt)
      .map(([, gap]) => gap)
      .sort((a, b) => a - b)
    const ages = shown
      .filter(([at]) => at >= started + 1000 && at <= stoppedAt)
      .map(([at, wrote]) => at - wrote)
      .sort((a, b) => a - b)
    const ageMax = ages.length ? ages[ages.length - 1] : NaN
    const delays = clicked
      .slice(0, clickSent.length)
      .map((at, i) => at - clickSent[i])
      .sort((a, b) => a - b)
    const clickMax = delays.length === clickSent.length ? delays[delays.length - 1] : Infinity
    const growth = mib(rssPeak.program + rssPeak.webkit - rssBefore.program - rssBefore.webkit)
    const name = rate === 'flood' ? 'flood' : `${rate} MB/s`
    /** @param {number} v */
    const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'none')
    console.log(`${name}: load average ${loadBefore} -> ${load()}`)
    console.log(
      `  sent ${sent} B (${(sent / seconds / 1e6).toFixed(1)} MB/s), RX counter ${counted} B (${((counted / sent) * 100).toFixed(1)} %), lag warnings ${lagged}`,
    )
    console.log(
      `  newest line on screen: age p99 ${ms(percentile(ages, 0.99))}, longest ${ms(ageMax)} over ${ages.length} frames (goal at a steady rate <= ${GOAL.ageMs} ms: ${rate === 'flood' ? 'n/a' : verdict(ageMax <= GOAL.ageMs)})`,
    )
    console.log(
      `  last chunk on screen ${currentAfter === null ? `not within ${settleSeconds} s` : `${currentAfter} ms`} after the sender stopped (goal <= ${GOAL.currentMs} ms: ${verdict(currentAfter !== null && currentAfter <= GOAL.currentMs)})`,
    )
    console.log(
      `  frame gaps p99 ${percentile(flowing, 0.99).toFixed(1)} ms (goal < ${GOAL.gapP99Ms}: ${verdict(percentile(flowing, 0.99) < GOAL.gapP99Ms)}), longest ${flowing[flowing.length - 1].toFixed(1)} ms (goal < ${GOAL.gapLongestMs}: ${verdict(flowing[flowing.length - 1] < GOAL.gapLongestMs)}) over ${flowing.length} frames`,
    )
    console.log(
      `  clicks reaching the page: ${delays.length} of ${clickSent.length}, median ${ms(percentile(delays, 0.5))}, longest ${ms(clickMax)} (goal <= ${GOAL.clickMs} ms: ${verdict(clickMax <= GOAL.clickMs)})`,
    )
    console.log(
      `  RSS ${rssText(rssBefore)} -> highest ${rssText(rssPeak)}, growth ${growth.toFixed(0)} MiB (goal <= ${GOAL.growthMiB}: ${verdict(growth <= GOAL.growthMiB)}); settled ${rssText(rssAfter)}`,
    )
    /** @param {'program' | 'webkit'} side */
    const cpuPerMB = (side) => `${(((cpuAfter[side] - cpuBefore[side]) * 1000) / (counted / 1e6)).toFixed(1)} ms`
    console.log(
      `  CPU until the counter settled: program ${(cpuAfter.program - cpuBefore.program).toFixed(1)} s, WebKit ${(cpuAfter.webkit - cpuBefore.webkit).toFixed(1)} s; per MB counted: program ${cpuPerMB('program')}, WebKit ${cpuPerMB('webkit')}`,
    )
    return { rate, ok: counted === sent && lagged === 0 && ageMax <= GOAL.ageMs }
  } finally {
    peer?.destroy()
    server.close()
    await session.close()
  }
}

try {
  const outcomes = await useDriver(async (driver) => {
    const done = []
    for (const rate of rates) done.push(await run(rate, driver))
    return done
  })
  const steady = outcomes.filter((o) => o.rate !== 'flood' && o.ok).map((o) => Number(o.rate))
  console.log(
    steady.length
      ? `highest steady rate with every byte counted, no lag warning and the view at most ${GOAL.ageMs} ms behind: ${Math.max(...steady)} MB/s (of ${rates.filter((r) => r !== 'flood').join(', ')})`
      : 'no steady rate tried kept every byte and the view current without a lag warning',
  )
} finally {
  rmSync(scratch, { recursive: true, force: true })
}

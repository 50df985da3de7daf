// The real window taking TCP traffic into an open TCP client channel with the traffic view shown
// (hex), through WebKitWebDriver.
//   xvfb-run -a node window_flood.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
//        [--seconds 20] [--rates flood,10,20,40]
// Each rate is one run in a fresh program: "flood" writes as fast as the socket takes it; a
// number is a steady rate in MB/s (10^6 bytes) of paced 8 KiB writes. Per run it prints the
// 99th percentile and the longest gap between the page's animation frames while the data flows,
// the time a click on Pause takes to show (in the page: from the click to the next frame; and
// the round trip through the driver), the resident memory of the program and its WebKit
// processes before and after, the bytes sent against the channel's RX counter once it has
// settled, and whether the log holds a lag warning. Then the highest steady rate whose RX
// counter equals the bytes sent without a lag warning. Prints figures; never fails on one.
import { readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'

import {
  commandOf, copyProgram, openSession, option, processesUnder, sleep, startDriver, useOwnProfile, waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

const seconds = Number(option('seconds', '20'))
const rates = option('rates', 'flood,10,20,40').split(',')
const driverPath = option('driver', 'WebKitWebDriver')

const { folder: scratch, binary } = copyProgram('nuvex-bench-flood-')
const logFile = join(scratch, 'nuvex-debug.log')
useOwnProfile(scratch)

const rssKiB = (pid) => Number(/^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)
// Resident memory of the program and of its WebKit processes, in KiB.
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
const mib = (kib) => (kib / 1024).toFixed(0)
const rssText = (m) => `${mib(m.program + m.webkit)} MiB (program ${mib(m.program)}, WebKit ${mib(m.webkit)})`
const lagWarnings = () => {
  try {
    return readFileSync(logFile, 'utf8').split('\n').filter((l) => l.includes('debug event receiver lagged')).length
  } catch {
    return 0
  }
}

// In the page: the gaps between animation frames, from now on.
const watchFrames = `window.__gaps = []; let last = performance.now();
  const frame = () => { const now = performance.now(); __gaps.push(now - last); last = now; if (!window.__stopFrames) requestAnimationFrame(frame) };
  requestAnimationFrame(frame)`
// The channel's RX counter, from the page's store.
const rxCounter = `return document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.channels.channels[0].stats.rxBytes`

async function run(rate, driver) {
  const before = lagWarnings()
  const session = await openSession(driver, binary)
  const chunks = Buffer.alloc(8192, 0x5a)
  let sent = 0
  let peer
  const server = createServer((socket) => (peer = socket))
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  try {
    await waitFor('the page', () => session.sync(`return !!document.querySelector('[data-test="rx-pane"]')`))
    await session.sync(`window.__reloading = true; localStorage.setItem('debug-channels', ${JSON.stringify(JSON.stringify([{ id: 1, name: 'Flood', type: 'tcp-client' }]))}); location.reload()`)
    await waitFor('the page again', () => session.sync(`return !window.__reloading && document.readyState === 'complete' && !!document.querySelector('[data-test="rx-pane"]')`))
    const uri = `tcp://127.0.0.1:${server.address().port}?connect_timeout=5000&nodelay=true`
    await session.settle(`window.__NUVEX__.invoke('open_channel', { channelId: 1, kind: 'tcp-client', uri: ${JSON.stringify(uri)} })`)
    await waitFor('the connection', () => peer !== undefined)
    await waitFor('the channel open', () => session.sync(`return !document.querySelector('[data-test="tx-send"]').disabled`))
    await sleep(1000)
    const rssBefore = memory(driver.pid)

    await session.sync(watchFrames)
    const started = Date.now()
    const end = started + seconds * 1000
    let pauseInPage = null
    let pauseRoundTrip = null
    const writer = (async () => {
      while (Date.now() < end) {
        if (rate === 'flood') {
          while (Date.now() < end && peer.write(chunks)) sent += chunks.length
          if (Date.now() < end) {
            sent += chunks.length // the write that filled the buffer still goes out
            await new Promise((resolve) => peer.once('drain', resolve))
          }
        } else {
          const due = ((Date.now() - started) / 1000) * Number(rate) * 1e6
          while (sent + chunks.length <= due) {
            peer.write(chunks)
            sent += chunks.length
          }
          await sleep(2)
        }
      }
    })()
    // Halfway: Pause, measured, then Resume so the view goes on live.
    await sleep((seconds * 1000) / 2)
    const clickAt = Date.now()
    pauseInPage = (await session.settle(`new Promise((done) => { const t0 = performance.now();
      document.querySelector('[data-test="rx-pause"]').click();
      requestAnimationFrame(() => done([performance.now() - t0, document.querySelector('[data-test="rx-pause"]').textContent.trim()])) })`)).ok
    pauseRoundTrip = Date.now() - clickAt
    await session.sync(`document.querySelector('[data-test="rx-pause"]').click()`)
    await writer
    const gaps = (await session.sync(`window.__stopFrames = true; return __gaps`)).sort((a, b) => a - b)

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
    const rssAfter = memory(driver.pid)
    const lagged = lagWarnings() - before
    const p99 = gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.99))]
    console.log(
      `${rate === 'flood' ? 'flood' : `${rate} MB/s`}: sent ${sent} B (${(sent / seconds / 1e6).toFixed(1)} MB/s), RX counter ${counted} B ` +
        `(${((counted / sent) * 100).toFixed(1)} %), lag warnings ${lagged}; frame gaps p99 ${p99.toFixed(1)} ms, longest ` +
        `${gaps[gaps.length - 1].toFixed(1)} ms over ${gaps.length} frames; Pause shown after ${pauseInPage[0].toFixed(1)} ms ` +
        `in the page ("${pauseInPage[1]}"), ${pauseRoundTrip} ms through the driver; RSS ${rssText(rssBefore)} -> ${rssText(rssAfter)}`,
    )
    return { rate, ok: counted === sent && lagged === 0 }
  } finally {
    peer?.destroy()
    server.close()
    await session.close()
  }
}

let driver
try {
  driver = await startDriver(driverPath)
  const outcomes = []
  for (const rate of rates) outcomes.push(await run(rate, driver))
  const steady = outcomes.filter((o) => o.rate !== 'flood' && o.ok).map((o) => Number(o.rate))
  console.log(
    steady.length
      ? `highest steady rate with every byte counted and no lag warning: ${Math.max(...steady)} MB/s (of ${rates.filter((r) => r !== 'flood').join(', ')})`
      : 'no steady rate tried kept every byte without a lag warning',
  )
} finally {
  driver?.stop()
  rmSync(scratch, { recursive: true, force: true })
}

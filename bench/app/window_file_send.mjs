// @ts-check
// The real window sending a file through an open TCP client channel to a loopback server, through
// WebKitWebDriver: how long after the last byte reached the server the progress row shows done,
// and whether every chunk reached the traffic view and the counters.
//   xvfb-run -a node window_file_send.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
//        [--size 1048576] [--chunks 4096,65536] [--runs 3]
// Per chunk size and run it prints the time the bytes took on the wire (first to last byte at the
// server), the time from the last byte to the row's done text (in the page's clock, which is the
// machine's), the page's message count and TX counters against the chunks sent, and the load
// average. Prints figures; never fails on one.
import { randomBytes } from 'node:crypto'
import { loadavg } from 'node:os'
import { rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'

import {
  copyProgram,
  listenOnLoopback,
  openSession,
  option,
  useDriver,
  useOwnProfile,
  waitFor,
} from '../../apps/debug/shell/tests/webdriver.mjs'

/** @typedef {import('../../apps/debug/shell/tests/webdriver.mjs').Session} Session */

const size = Number(option('size', String(1024 * 1024)))
const chunkSizes = option('chunks', '4096,65536').split(',').map(Number)
const runs = Number(option('runs', '3'))

const { folder: scratch, binary } = copyProgram('nuvex-bench-file-send-')
useOwnProfile(scratch)
const file = join(scratch, 'payload.bin')
writeFileSync(file, randomBytes(size))

// The page's stores, through the application object Vue leaves on its mount element.
const stores = `document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value`
// In the page: the machine time at which the progress row first reads done.
// Also the machine time at which each sent-data and progress event reached the page.
const watchDone = `window.__doneAt = null
  window.__arrived = { tx: [], progress: [] }
  if (!window.__listening) {
    window.__listening = true
    window.__NUVEX__.listen('debug:tx', () => __arrived.tx.push(Date.now()))
    window.__NUVEX__.listen('debug:progress', () => __arrived.progress.push(Date.now()))
  }
  new MutationObserver(() => {
    const row = document.querySelector('[data-test="file-progress-text"]')
    if (window.__doneAt === null && row && row.textContent.endsWith('完成')) window.__doneAt = Date.now()
  }).observe(document.body, { subtree: true, childList: true, characterData: true })`

/** @param {Session} session @param {number} chunkSize @param {number} channelId */
async function run(session, chunkSize, channelId) {
  let received = 0
  let firstAt = 0
  let lastAt = 0
  /** @type {import('node:net').Socket | undefined} */
  let peer
  const server = createServer((socket) => {
    peer = socket
    socket.on('data', (data) => {
      if (received === 0) firstAt = Date.now()
      received += data.length
      if (received >= size) lastAt = Date.now()
    })
  })
  const port = await listenOnLoopback(server)
  try {
    const uri = `tcp://127.0.0.1:${port}?connect_timeout=5000&nodelay=true`
    await session.settle(
      `window.__NUVEX__.invoke('open_channel', { channelId: ${channelId}, kind: 'tcp-client', uri: ${JSON.stringify(uri)} })`,
    )
    await waitFor('the connection', () => peer !== undefined)
    await waitFor('the channel open', () =>
      session.sync(`return !document.querySelector('[data-test="tx-send"]').disabled`),
    )
    await session.sync(watchDone)
    await session.settle(`window.__NUVEX__.invoke('send_file', { channelId: ${channelId}, path: ${JSON.stringify(file)},
      chunkSize: ${chunkSize}, intervalMs: 0, target: null })`)
    const doneAt = await waitFor('the row done', () => session.sync('return window.__doneAt'))
    await waitFor('every byte', () => lastAt > 0)
    const chunks = Math.ceil(size / chunkSize)
    // The traffic view and the counters once the last sent event has come.
    const seen = await waitFor('the sent messages', async () => {
      const state =
        await session.sync(`const s = ${stores}; const c = s.channels.channels.find((x) => x.id === ${channelId});
        return { messages: (s.terminal.messagesByChannel.get(${channelId}) ?? []).length, bytes: c.stats.txBytes, packets: c.stats.txPackets }`)
      return state.messages >= chunks ? state : null
    }).catch(() => null)
    const arrived = await session.sync('return window.__arrived')
    /** @param {number[]} list */
    const span = (list) =>
      list.length
        ? `${list.length} in ${list[list.length - 1] - list[0]} ms, the last ${list[list.length - 1] - lastAt} ms after the last byte`
        : 'none'
    const [one] = loadavg()
    console.log(
      `${size} B in ${chunkSize} B chunks: on the wire ${lastAt - firstAt} ms; row done ${doneAt - lastAt} ms after the last byte; ` +
        (seen
          ? `traffic view ${seen.messages}/${chunks} messages, TX counter ${seen.bytes} B / ${seen.packets} packets`
          : 'the traffic view never held every chunk') +
        `; events in the page: sent data ${span(arrived.tx)}, progress ${span(arrived.progress)}` +
        `; load average ${one.toFixed(2)}`,
    )
  } finally {
    await session.settle(`window.__NUVEX__.invoke('close_channel', { channelId: ${channelId} })`)
    peer?.destroy()
    server.close()
  }
}

/** @param {Session} session */
async function measureAll(session) {
  await waitFor('the page', () => session.sync(`return !!document.querySelector('[data-test="rx-pane"]')`))
  const channels = chunkSizes
    .flatMap(() => Array.from({ length: runs }, () => 0))
    .map((_, i) => ({ id: i + 1, name: `File ${i + 1}`, type: 'tcp-client' }))
  // One channel per run, each selected in turn so its progress row is the one shown.
  await session.sync(
    `window.__reloading = true; localStorage.setItem('debug-channels', ${JSON.stringify(JSON.stringify(channels))}); location.reload()`,
  )
  await waitFor('the page again', () =>
    session.sync(
      `return !window.__reloading && document.readyState === 'complete' && !!document.querySelector('[data-test="rx-pane"]')`,
    ),
  )
  let id = 0
  for (const chunkSize of chunkSizes) {
    for (let n = 0; n < runs; ++n) {
      id += 1
      await session.sync(
        `[...document.querySelectorAll('[data-test="sidebar"] [data-test="channel-name"]')].find((e) => e.textContent.trim() === 'File ${id}').click()`,
      )
      await run(session, chunkSize, id)
    }
  }
}

try {
  await useDriver(async (driver) => {
    const session = await openSession(driver, binary)
    try {
      await measureAll(session)
    } finally {
      await session.close()
    }
  })
} finally {
  rmSync(scratch, { recursive: true, force: true })
}

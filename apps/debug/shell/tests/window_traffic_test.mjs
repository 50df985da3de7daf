// @ts-check
// The traffic view, the send pane and the multi-send panel in the real window with the real
// backend, driven through WebKitWebDriver, against real loopback sockets: received datagrams on
// the view, a hex send with checksum and line end, a loop, a sequence, a file send, and the text
// log and pcap exports (the save and open dialogs answered by the automation path).
//   node window_traffic_test.mjs --binary <nuvex-debug> [--driver WebKitWebDriver]
// Run it under a display server, e.g. xvfb-run -a.
import { randomBytes } from 'node:crypto'
import { createSocket } from 'node:dgram'
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { connect, createServer } from 'node:net'
import { join } from 'node:path'

import {
  assertEqualAnyKeyOrder as assertEqual,
  copyProgram,
  listenOnLoopback,
  openSession,
  scriptedDialogs,
  sleep,
  testRun,
  waitFor,
} from './webdriver.mjs'

const { folder: appFolder, binary } = copyProgram('nuvex-window-traffic-')
const dialogFolder = join(appFolder, 'dialogs')
mkdirSync(dialogFolder)
const dialogs = scriptedDialogs(dialogFolder)

const { test, withDriver } = testRun()

/** @typedef {import('./webdriver.mjs').Driver} Driver */
/** @typedef {import('./webdriver.mjs').Session} Session */

// CRC-16/MODBUS, low byte first, as the backend appends it.
/** @param {number[]} bytes @returns {[number, number]} */
function crc16modbus(bytes) {
  let crc = 0xffff
  for (const b of bytes) {
    crc ^= b
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1
  }
  return [crc & 0xff, crc >>> 8]
}

// A loopback UDP socket that keeps every datagram it gets.
async function udpPeer() {
  const socket = createSocket('udp4')
  /** @type {{ bytes: number[], from: string }[]} */
  const got = []
  socket.on('message', (message, from) => got.push({ bytes: [...message], from: `${from.address}:${from.port}` }))
  await new Promise((resolve, reject) => socket.once('error', reject).bind(0, '127.0.0.1', () => resolve(undefined)))
  return {
    got,
    port: socket.address().port,
    addr: `127.0.0.1:${socket.address().port}`,
    /** @param {number[]} bytes @param {number} port */
    send: (bytes, port) =>
      new Promise((resolve, reject) =>
        socket.send(Buffer.from(bytes), port, '127.0.0.1', (error) => (error ? reject(error) : resolve(undefined))),
      ),
    close: () => socket.close(),
  }
}

// Both set before the first step.
/** @type {Driver} */
let driver
/** @type {Session} */
let session
const sel = JSON.stringify

// ---- the page ----

const page = {
  /** @param {string} selector */
  click: (selector) => session.sync(`document.querySelector(${sel(selector)}).click()`),
  /** @param {string} selector @returns {Promise<string | null>} */
  text: (selector) => session.sync(`return document.querySelector(${sel(selector)})?.textContent ?? null`),
  /** @param {string} selector @returns {Promise<string[]>} */
  texts: (selector) =>
    session.sync(`return [...document.querySelectorAll(${sel(selector)})].map((e) => e.textContent)`),
  /** @param {string} selector @returns {Promise<boolean>} */
  disabled: (selector) => session.sync(`return document.querySelector(${sel(selector)}).disabled`),
  // Sets a field as typing would, then leaves it (input and change events).
  /** @param {string} selector @param {string} value */
  fill: (selector, value) =>
    session.sync(`const el = document.querySelector(${sel(selector)}); el.value = ${sel(value)};
      el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true }))`),
  /** @param {string} command @param {object} args */
  invoke: (command, args) => session.settle(`window.__NUVEX__.invoke(${sel(command)}, ${sel(args)})`),
  // Makes `name` the selected channel through the sidebar.
  /** @param {string} name */
  select: (name) =>
    session.sync(
      `[...document.querySelectorAll('[data-test="sidebar"] button')].find((b) => b.textContent.trim() === ${sel(name)}).click()`,
    ),
}

// Starts the page over with `channels` as its stored channel list (the first is selected).
/** @param {object[]} channels */
async function loadChannels(channels) {
  // The old page is marked, so the wait below cannot be answered by it before it unloads.
  await session.sync(
    `window.__reloading = true; localStorage.setItem('debug-channels', ${sel(JSON.stringify(channels))}); location.reload()`,
  )
  await waitFor('the page after reloading', () =>
    session.sync(
      `return !window.__reloading && document.readyState === 'complete' && !!document.querySelector('[data-test="rx-pane"]')`,
    ),
  )
}

// Opens a channel in the backend; the page learns of it from debug:state, as always.
/** @param {number} channelId @param {string} kind @param {string} uri */
async function openChannel(channelId, kind, uri) {
  assertEqual(await page.invoke('open_channel', { channelId, kind, uri }), { ok: null }, `open ${uri}`)
  await waitFor('the send button enabled', async () => !(await page.disabled('[data-test="tx-send"]')))
}

/** @param {number} channelId @returns {Promise<number>} */
async function localPort(channelId) {
  const local = await page.invoke('channel_local_addr', { channelId })
  const port = Number(/:(\d+)$/.exec(local.ok ?? '')?.[1])
  if (!port) throw new Error(`channel_local_addr answered ${JSON.stringify(local)}`)
  return port
}

// Presses one key (WebDriver key actions) in the element that has the focus.
const KEY_CODES = { ArrowUp: '\uE013', ArrowDown: '\uE015' }
/** @param {keyof typeof KEY_CODES} key */
async function press(key) {
  const value = KEY_CODES[key]
  await driver.request('POST', `/session/${session.id}/actions`, {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value },
          { type: 'keyUp', value },
        ],
      },
    ],
  })
}

/** @param {number} channelId */
async function closeChannel(channelId) {
  await page.invoke('close_channel', { channelId })
}

/** @param {number} ms */
const at = (ms) => {
  const d = new Date(ms)
  /** @param {number} n */
  const two = (n) => String(n).padStart(2, '0')
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`
}

// The records of a pcap file: { linkType, list: [{ ms, bytes }] }, in either byte order and
// with micro- or nanosecond time stamps.
/** @param {Buffer} buffer */
function readPcap(buffer) {
  const magicLE = buffer.readUInt32LE(0)
  const little = magicLE === 0xa1b2c3d4 || magicLE === 0xa1b23c4d
  /** @param {number} at */
  const u32 = (at) => (little ? buffer.readUInt32LE(at) : buffer.readUInt32BE(at))
  const nanos = u32(0) === 0xa1b23c4d
  const list = []
  for (let at = 24; at + 16 <= buffer.length;) {
    const seconds = u32(at)
    const fraction = u32(at + 4)
    const length = u32(at + 8)
    list.push({
      ms: seconds * 1000 + Math.floor(fraction / (nanos ? 1e6 : 1e3)),
      bytes: [...buffer.subarray(at + 16, at + 16 + length)],
    })
    at += 16 + length
  }
  return { linkType: u32(20), list }
}

async function steps() {
  await waitFor('the page', () => session.sync(`return !!document.querySelector('[data-test="rx-pane"]')`))

  await test('a datagram from a test socket appears in the view with its peer and time, and is written to both exports', async () => {
    await loadChannels([{ id: 1, name: 'UDP 1', type: 'udp' }])
    await openChannel(1, 'udp', 'udp://127.0.0.1:0')
    const port = await localPort(1)
    const peer = await udpPeer()
    try {
      const before = Date.now()
      await peer.send([0x48, 0x69, 0x0d, 0x0a], port)
      const line = await waitFor('the received line', async () => (await page.texts('[data-test="rx-line"]'))[0])
      const after = Date.now()
      const shape = /^(\d\d:\d\d:\d\d\.\d\d\d)RX(.*) → 48 69 0D 0A$/.exec(line)
      if (!shape) throw new Error(`line reads ${JSON.stringify(line)}`)
      assertEqual(shape[2], peer.addr, 'peer')
      const times = new Set()
      for (let ms = before; ms <= after; ms++) times.add(at(ms))
      if (!times.has(shape[1])) throw new Error(`time ${shape[1]} is not between ${at(before)} and ${at(after)}`)

      // A sent chunk too, so both directions are in the files.
      await page.fill('[data-test="tx-target"]', peer.addr)
      await page.fill('[data-test="tx-draft"]', '01 FF')
      await page.click('[data-test="tx-send"]')
      await waitFor('the sent datagram', () => peer.got.length === 1)
      await waitFor('the sent line', async () => (await page.texts('[data-test="rx-line"]')).length === 2)

      const logPath = join(appFolder, 'exchange.log')
      dialogs.answer(logPath)
      await page.click('[data-test="rx-export"]')
      const log = await waitFor('the text log', () => existsSync(logPath) && readFileSync(logPath, 'utf8'))
      const logLines = log.split('\n')
      assertEqual(logLines.length, 3, 'log lines and the final line break')
      if (
        !new RegExp(`^\\d{4}-\\d\\d-\\d\\d ${shape[1].replace('.', '\\.')} RX ${peer.addr} 48 69 0D 0A$`).test(
          logLines[0],
        )
      )
        throw new Error(`first log line ${logLines[0]}`)
      if (!new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} TX ${peer.addr} 01 FF$`).test(logLines[1]))
        throw new Error(`second log line ${logLines[1]}`)
      const request = dialogs.requests().at(-1)
      assertEqual(
        [request.kind, request.defaultPath, request.filters],
        ['save', 'debug-UDP_1.log', [{ name: 'Debug Log', extensions: ['log', 'txt'] }]],
        'log dialog',
      )

      const pcapPath = join(appFolder, 'exchange.pcap')
      dialogs.answer(pcapPath)
      await page.click('[data-test="rx-export-pcap"]')
      const pcap = await waitFor(
        'the pcap file',
        () => existsSync(pcapPath) && readFileSync(pcapPath).length > 24 && readFileSync(pcapPath),
      )
      const records = readPcap(pcap)
      assertEqual(records.linkType, 147, 'link type')
      assertEqual(
        records.list.map((r) => r.bytes),
        [
          [0x48, 0x69, 0x0d, 0x0a],
          [0x01, 0xff],
        ],
        'pcap payloads',
      )
      if (at(records.list[0].ms) !== shape[1]) throw new Error(`pcap time ${at(records.list[0].ms)} is not ${shape[1]}`)
      assertEqual(dialogs.requests().at(-1).defaultPath, 'debug-UDP_1.pcap', 'pcap dialog')
    } finally {
      peer.close()
      await closeChannel(1)
    }
  })

  await test('hex 01 02 03 with CRC-16/MODBUS and CRLF reaches the socket as those bytes, the check and the line end', async () => {
    await loadChannels([{ id: 2, name: 'UDP 2', type: 'udp' }])
    await openChannel(2, 'udp', 'udp://127.0.0.1:0')
    const peer = await udpPeer()
    try {
      await page.fill('[data-test="tx-target"]', peer.addr)
      await page.fill('[data-test="tx-checksum"]', 'crc16-modbus')
      await page.fill('[data-test="tx-eol"]', 'crlf')
      await page.fill('[data-test="tx-draft"]', '01 02 03')
      await page.click('[data-test="tx-send"]')
      await waitFor('the datagram', () => peer.got.length === 1)
      assertEqual(peer.got[0].bytes, [1, 2, 3, ...crc16modbus([1, 2, 3]), 13, 10], 'bytes on the wire')
      assertEqual(peer.got[0].from, `127.0.0.1:${await localPort(2)}`, 'sender')
    } finally {
      peer.close()
      await closeChannel(2)
    }
  })

  await test('a loop at 20 ms delivers datagrams until it is stopped', async () => {
    await loadChannels([{ id: 3, name: 'UDP 3', type: 'udp' }])
    await openChannel(3, 'udp', 'udp://127.0.0.1:0')
    const peer = await udpPeer()
    try {
      await page.fill('[data-test="tx-target"]', peer.addr)
      await page.fill('[data-test="tx-draft"]', 'AA')
      await page.fill('[data-test="tx-loop-ms"]', '5')
      await page.click('[data-test="tx-loop"]')
      await waitFor('the loop running', async () => (await page.text('[data-test="tx-loop"]'))?.includes('停止'))
      await waitFor('five datagrams', () => peer.got.length >= 5)
      if ((await session.sync(`return document.querySelector('[data-test="tx-loop-ms"]').value`)) !== '20')
        throw new Error('the interval field does not show 20')
      await page.click('[data-test="tx-loop"]')
      await waitFor('the loop stopped', async () => (await page.text('[data-test="tx-loop"]'))?.includes('循环'))
      // After the stop has been answered, a marker sent through the page ends the loop's traffic:
      // nothing of the loop may come after it, nor before a second marker sent after the first
      // has arrived (a loop still running at 20 ms would send between them).
      await page.fill('[data-test="tx-draft"]', 'B1')
      await page.click('[data-test="tx-send"]')
      await waitFor('the first marker', () => peer.got.some((d) => d.bytes[0] === 0xb1))
      await page.fill('[data-test="tx-draft"]', 'B2')
      await page.click('[data-test="tx-send"]')
      await waitFor('the second marker', () => peer.got.some((d) => d.bytes[0] === 0xb2))
      const first = peer.got.findIndex((d) => d.bytes[0] === 0xb1)
      assertEqual(
        peer.got.slice(first).map((d) => d.bytes),
        [[0xb1], [0xb2]],
        'datagrams after the stop',
      )
      if (!peer.got.slice(0, first).every((d) => d.bytes.length === 1 && d.bytes[0] === 0xaa))
        throw new Error('the loop sent something else')
    } finally {
      peer.close()
      await closeChannel(3)
    }
  })

  await test('a sequence of three entries arrives in order', async () => {
    const peer = await udpPeer()
    const entries = [
      { enabled: true, text: '01', mode: 'hex', comment: 'first' },
      { enabled: true, text: 'two', mode: 'ascii', comment: '' },
      { enabled: false, text: 'FF', mode: 'hex', comment: 'off' },
      { enabled: true, text: '0x03 33', mode: 'hex', comment: 'third' },
    ]
    await loadChannels([{ id: 4, name: 'UDP 4', type: 'udp', multiSend: entries }])
    await openChannel(4, 'udp', `udp://127.0.0.1:0?peer=${peer.addr}`)
    try {
      await page.fill('[data-test="ms-interval"]', '20')
      await page.click('[data-test="ms-sequence"]')
      await waitFor('six datagrams', () => peer.got.length >= 6)
      await page.click('[data-test="ms-sequence"]')
      await waitFor('the sequence stopped', async () =>
        (await page.text('[data-test="ms-sequence"]'))?.includes('轮发'),
      )
      const expected = [[0x01], [0x74, 0x77, 0x6f], [0x03, 0x33]]
      assertEqual(
        peer.got.slice(0, 6).map((d) => d.bytes),
        [...expected, ...expected],
        'the first two rounds',
      )
    } finally {
      peer.close()
      await closeChannel(4)
    }
  })

  await test('the UDP target placeholder names the default peer, where an empty target sends, also after another sender', async () => {
    const defaultPeer = await udpPeer()
    const other = await udpPeer()
    await loadChannels([
      { id: 7, name: 'UDP 7', type: 'udp', udp: { host: '127.0.0.1', port: 0, peer: defaultPeer.addr } },
    ])
    try {
      await page.click('[data-test="channel-toggle"]')
      await waitFor('the send button enabled', async () => !(await page.disabled('[data-test="tx-send"]')))
      const placeholder = () => session.sync(`return document.querySelector('[data-test="tx-target"]').placeholder`)
      assertEqual(await placeholder(), `默认对端 ${defaultPeer.addr}`, 'placeholder')
      await other.send([0x11], await localPort(7))
      await waitFor('the received line', async () => (await page.texts('[data-test="rx-line"]')).length === 1)
      assertEqual(await placeholder(), `默认对端 ${defaultPeer.addr}`, 'placeholder after another sender')
      await page.fill('[data-test="tx-draft"]', 'C1')
      await page.click('[data-test="tx-send"]')
      await waitFor('the datagram at the default peer', () => defaultPeer.got.length === 1)
      assertEqual([defaultPeer.got[0].bytes, other.got.length], [[0xc1], 0], 'where the send went')
    } finally {
      defaultPeer.close()
      other.close()
      await closeChannel(7)
    }
  })

  await test('ArrowUp in a draft of two lines moves the caret, then recalls the history; ArrowDown gives the draft back', async () => {
    const peer = await udpPeer()
    await loadChannels([{ id: 8, name: 'UDP 8', type: 'udp' }])
    await openChannel(8, 'udp', `udp://127.0.0.1:0?peer=${peer.addr}`)
    try {
      await page.fill('[data-test="tx-draft"]', 'AA')
      await page.click('[data-test="tx-send"]')
      await waitFor('the sent datagram', () => peer.got.length === 1)
      const typed = '01 02\n03 04'
      await page.fill('[data-test="tx-draft"]', typed)
      await session.sync(
        `const el = document.querySelector('[data-test="tx-draft"]'); el.focus(); el.setSelectionRange(el.value.length, el.value.length)`,
      )
      const draft = () =>
        session.sync(
          `const el = document.querySelector('[data-test="tx-draft"]'); return [el.value, el.selectionStart]`,
        )
      await press('ArrowUp')
      const [text, caret] = await draft()
      assertEqual(text, typed, 'the draft after ArrowUp on its last line')
      if (caret > typed.indexOf('\n')) throw new Error(`the caret stayed on the last line (at ${caret})`)
      await press('ArrowUp')
      await waitFor('the history entry', async () => (await draft())[0] === 'AA')
      await press('ArrowDown')
      await waitFor('the draft back', async () => (await draft())[0] === typed)
    } finally {
      peer.close()
      await closeChannel(8)
    }
  })

  await test('a loop that cannot send says why and does not show as running', async () => {
    await loadChannels([{ id: 9, name: 'UDP 9', type: 'udp' }])
    await openChannel(9, 'udp', 'udp://127.0.0.1:0')
    try {
      await page.fill('[data-test="tx-draft"]', 'AA')
      await page.click('[data-test="tx-loop"]')
      await waitFor(
        'the notice',
        async () =>
          (await page.text('[data-test="toast"]'))?.trim() ===
          'no send target: configure a default peer or wait for an incoming datagram',
      )
      assertEqual((await page.text('[data-test="tx-loop"]'))?.trim(), '循环', 'loop button')
      assertEqual(await page.disabled('[data-test="tx-loop-ms"]'), false, 'interval field')
    } finally {
      await closeChannel(9)
    }
  })

  await test('a TCP server loop aimed at a client that leaves stops and says so; the send then asks for a new target', async () => {
    await loadChannels([{ id: 10, name: 'Hub 10', type: 'tcp-server' }])
    await openChannel(10, 'tcp-server', 'tcp://127.0.0.1:0')
    const port = await localPort(10)
    // A loopback client that keeps every byte it gets.
    const connectClient = async () => {
      /** @type {number[]} */
      const got = []
      const socket = connect(port, '127.0.0.1')
      socket.on('data', (data) => got.push(...data)).on('error', () => {})
      await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject))
      return Object.assign(socket, { got })
    }
    const leaving = await connectClient()
    const staying = await connectClient()
    try {
      const addr = `127.0.0.1:${leaving.localPort}`
      const option = await waitFor('the client to choose', () =>
        session.sync(
          `return [...document.querySelectorAll('[data-test="tx-target"] option')].find((o) => o.textContent.trim() === ${sel(addr)})?.value`,
        ),
      )
      await page.fill('[data-test="tx-target"]', option)
      await page.fill('[data-test="tx-draft"]', 'AA')
      await page.fill('[data-test="tx-loop-ms"]', '20')
      await page.click('[data-test="tx-loop"]')
      await waitFor('the loop at the chosen client', () => leaving.got.length >= 3)
      leaving.destroy()
      await waitFor('the loop stopped', async () => (await page.text('[data-test="tx-loop"]'))?.trim() === '循环')
      assertEqual(
        (await page.text('[data-test="toast"]'))?.trim(),
        `循环发送的客户端 ${addr} 已断开，循环已停止`,
        'notice',
      )
      assertEqual((await page.text('[data-test="tx-target-left"]'))?.trim(), `${addr}（已断开）`, 'target shown')
      await page.click('[data-test="tx-send"]')
      await waitFor(
        'the send refused',
        async () => (await page.text('[data-test="toast"]'))?.trim() === `所选客户端 ${addr} 已断开，请重新选择目标`,
      )
      assertEqual(staying.got, [], 'bytes at the other client')
    } finally {
      leaving.destroy()
      staying.destroy()
      await closeChannel(10)
    }
  })

  await test('a 1 MiB file sent to a TCP client channel arrives byte for byte, with progress reaching 100%', async () => {
    const content = randomBytes(1024 * 1024)
    const file = join(appFolder, 'payload.bin')
    writeFileSync(file, content)
    /** @type {Buffer[]} */
    const chunks = []
    const server = createServer((socket) => socket.on('data', (chunk) => chunks.push(chunk)))
    const port = await listenOnLoopback(server)
    await loadChannels([{ id: 5, name: 'TCP 5', type: 'tcp-client' }])
    await openChannel(5, 'tcp-client', `tcp://127.0.0.1:${port}?connect_timeout=5000&nodelay=true`)
    try {
      await page.fill('[data-test="file-chunk"]', '65536')
      await page.fill('[data-test="file-gap"]', '0')
      dialogs.answer(file)
      await page.click('[data-test="file-send"]')
      await waitFor(
        'the progress row done',
        async () => (await page.text('[data-test="file-progress-text"]')) === '1048576/1048576 B · 完成',
      )
      // The bar is a track announcing its value, filled by its inner element.
      assertEqual(
        await session.sync(`
          const bar = document.querySelector('[data-test="file-progress-bar"]')
          return [bar?.getAttribute('aria-valuenow'), bar?.querySelector('.progress-fill')?.style.width]`),
        ['100', '100%'],
        'bar value and width',
      )
      await waitFor('every byte', () => chunks.reduce((n, c) => n + c.length, 0) >= content.length)
      if (!Buffer.concat(chunks).equals(content)) throw new Error('the bytes differ')
      assertEqual(dialogs.requests().at(-1).kind, 'open', 'dialog')
    } finally {
      await closeChannel(5)
      server.close()
    }
  })

  await test('a paused view keeps its lines as they were while 32 MiB more arrive, and shows the newest once resumed', async () => {
    /** @type {import('node:net').Socket | undefined} */
    let peer
    const server = createServer((socket) => (peer = socket))
    const port = await listenOnLoopback(server)
    await loadChannels([{ id: 6, name: 'TCP 6', type: 'tcp-client' }])
    await openChannel(6, 'tcp-client', `tcp://127.0.0.1:${port}?connect_timeout=5000&nodelay=true`)
    const socket = await waitFor('the connection', () => peer)
    const counted = () =>
      session.sync(
        `return document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.channels.channels[0].stats.rxBytes`,
      )
    const drawnLines = () => page.texts('[data-test="rx-rows"] .rx-line .rx-bytes')
    // The byte values the drawn lines show (the view may start at another line when drawn again).
    const valuesShown = async () =>
      [...new Set((await drawnLines()).join(' ').split(/\s+/))].filter((t) => /^[0-9A-F]{2}$/.test(t)).sort()
    // `mib` MiB in 64 KiB chunks of one byte value each (from `first` on), about 8 MB/s, so
    // the page takes every byte on a busy machine too; answers once the page counted most.
    /** @param {number} first @param {number} mib */
    const send = async (first, mib) => {
      const before = await counted()
      for (let i = 0; i < mib * 16; i++) {
        socket.write(Buffer.alloc(64 * 1024, (first + i) % 256))
        if (i % 4 === 3) await sleep(32)
      }
      await waitFor('the bytes counted', async () => (await counted()) - before >= mib * 0.75 * 2 ** 20)
    }
    try {
      await send(0, 12) // more than the view keeps: the store's buffers turn over
      await waitFor('the newest line drawn', async () => (await drawnLines()).length > 0)
      await page.click('[data-test="rx-pause"]')
      await sleep(300) // two redraws at least
      const frozen = await valuesShown()
      await send(64, 32)
      // Drawn again from their bytes: the text shown before could hide bytes written over since.
      await page.click('[data-test="rx-ascii"]')
      await page.click('[data-test="rx-hex"]')
      await sleep(300)
      assertEqual(await valuesShown(), frozen, 'the byte values of the paused lines')
      await page.click('[data-test="rx-pause"]')
      const last = ((64 + 32 * 16 - 1) % 256).toString(16).toUpperCase().padStart(2, '0')
      await waitFor('the newest bytes drawn', async () => (await drawnLines()).at(-1)?.endsWith(last))
    } finally {
      socket.destroy()
      await closeChannel(6)
      server.close()
    }
  })

  await test('in the smallest window a TCP server with clients and a file send shows every send control, unscrolled', async () => {
    const file = join(appFolder, 'slow.bin')
    writeFileSync(file, Buffer.alloc(64))
    await loadChannels([{ id: 11, name: 'Hub 11', type: 'tcp-server' }])
    await openChannel(11, 'tcp-server', 'tcp://127.0.0.1:0')
    const port = await localPort(11)
    const clients = []
    try {
      for (let i = 0; i < 6; i++) {
        const socket = connect(port, '127.0.0.1').on('error', () => {})
        await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject))
        clients.push(socket)
      }
      await waitFor('six clients listed', async () => (await page.texts('[data-test="client-row"]')).length === 6)
      // One byte a minute: the progress row stays up, with its cancel button, until cancelled.
      await page.fill('[data-test="file-chunk"]', '1')
      await page.fill('[data-test="file-gap"]', '60000')
      dialogs.answer(file)
      await page.click('[data-test="file-send"]')
      await waitFor('the progress row', () =>
        session.sync(`return !!document.querySelector('[data-test="file-cancel"]')`),
      )

      // The window refuses anything smaller than 960 x 600.
      await driver.request('POST', `/session/${session.id}/window/rect`, { width: 500, height: 400 })
      await waitFor('the smallest window', async () => {
        const [width, height] = await session.sync('return [innerWidth, innerHeight]')
        return width === 960 && height === 600
      })
      // Two frames: the page is laid out at the new size by then.
      await session.settle('new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))')
      const fit = await session.sync(`
        const controls = document.querySelectorAll(
          '[data-test="tx-pane"] :is(button, input, select, textarea, [data-test^="file-progress"]), ' +
            '[data-test="multi-send"] header :is(button, input)')
        const outside = [...controls].filter((el) => {
          const box = el.getBoundingClientRect()
          return box.width === 0 || box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth
        }).map((el) => el.getAttribute('data-test') ?? el.tagName)
        const main = document.querySelector('main')
        const cut = [...document.querySelectorAll('input[type="number"]')].filter((input) => {
          const shown = input.value
          input.value = input.max
          const over = input.max === '' || input.scrollWidth > input.clientWidth
          input.value = shown
          return over
        }).map((input) => input.dataset.test)
        return { outside, mainScrolls: main.scrollHeight > main.clientHeight, cut }`)
      assertEqual(fit, { outside: [], mainScrolls: false, cut: [] }, 'the send pane at 960 x 600')
    } finally {
      await driver.request('POST', `/session/${session.id}/window/rect`, { width: 1280, height: 800 })
      await waitFor('the size back', () => session.sync('return innerWidth').then((width) => width === 1280))
      for (const socket of clients) socket.destroy()
      await closeChannel(11)
    }
  })
}

await withDriver(
  async (started) => {
    driver = started
    session = await openSession(driver, binary, dialogs.args)
    try {
      await steps()
    } finally {
      await session.close()
    }
  },
  () => rmSync(appFolder, { recursive: true, force: true }),
)

// @ts-check
// The channel list, dialog, client list and status bar in the real window, driven through
// WebKitWebDriver with the real backend and real loopback sockets.
//   node window_channels_test.mjs --binary <nuvex-debug> --artifacts <folder> [--driver WebKitWebDriver]
// Run it under a display server, e.g. xvfb-run -a. Keeps a screenshot with channels listed.
import { createSocket } from 'node:dgram'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { join } from 'node:path'
import { Worker } from 'node:worker_threads'

import {
  assertEqual,
  copyProgram,
  freePort as freeTcpPort,
  openSession,
  option,
  screenshot,
  testRun,
  useOwnProfile,
  waitFor,
  within,
} from './webdriver.mjs'

const artifacts = option('artifacts')
mkdirSync(artifacts, { recursive: true })
const { folder: appFolder, binary } = copyProgram('nuvex-window-channels-')
// A profile of its own: the page's local storage starts empty.
useOwnProfile(appFolder)

/** @typedef {import('./webdriver.mjs').Driver} Driver */
/** @typedef {import('./webdriver.mjs').Session} Session */
/** @typedef {import('node:net').Socket} Socket */

// A loopback UDP port that was free a moment ago.
/** @returns {Promise<number>} */
function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4').once('error', reject)
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address()
      socket.close(() => resolve(port))
    })
  })
}

// A loopback listener whose accept queue is full, so the system drops further SYNs and a connect
// to it stays pending: it listens in a worker thread that blocks before it could accept, and a
// few sockets fill its queue (node takes a backlog of 0 as its default, 511). Returns { port, close() }.
async function unansweredListener() {
  const release = new Int32Array(new SharedArrayBuffer(4))
  const worker = new Worker(
    `
    const { parentPort, workerData } = require('node:worker_threads')
    const server = require('node:net').createServer()
    server.listen({ port: 0, host: '127.0.0.1', backlog: 1 }, () => {
      parentPort.postMessage(server.address().port)
      Atomics.wait(workerData, 0, 0)
      server.close()
    })`,
    { eval: true, workerData: release },
  )
  /** @type {number} */
  const port = await new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject))
  /** @type {Socket[]} */
  const fillers = []
  for (let i = 0; i < 8; ++i) fillers.push(connect(port, '127.0.0.1').on('error', () => {}))
  return {
    port,
    close: async () => {
      for (const socket of fillers) socket.destroy()
      Atomics.store(release, 0, 1)
      Atomics.notify(release, 0)
      await new Promise((resolve) => worker.once('exit', resolve))
    },
  }
}

const { test, withDriver } = testRun()

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
// Both set before the first step.
/** @type {Driver} */
let driver
/** @type {Session} */
let session

// WebDriver element steps: find by CSS (inside `within` when given), click, type, hover.
/** @param {string} selector @param {string} [within] @returns {Promise<string>} */
async function find(selector, within) {
  const path = within ? `/session/${session.id}/element/${within}/element` : `/session/${session.id}/element`
  const found = await driver.request('POST', path, { using: 'css selector', value: selector })
  return found[ELEMENT]
}
/** @param {string} selector @param {string} [within] */
const click = async (selector, within) =>
  driver.request('POST', `/session/${session.id}/element/${await find(selector, within)}/click`, {})
/** @param {string} selector @param {string} text */
async function typeInto(selector, text) {
  const id = await find(selector)
  await driver.request('POST', `/session/${session.id}/element/${id}/clear`, {})
  await driver.request('POST', `/session/${session.id}/element/${id}/value`, { text })
}
/** @param {string} element */
async function hover(element) {
  await driver.request('POST', `/session/${session.id}/actions`, {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: element }, x: 0, y: 0 }],
      },
    ],
  })
}
/** @param {string} selector @returns {Promise<string | null>} */
const text = (selector) =>
  session.sync(`return document.querySelector(${JSON.stringify(selector)})?.textContent?.trim() ?? null`)
/** @param {string} selector @returns {Promise<string[]>} */
const texts = (selector) =>
  session.sync(`return [...document.querySelectorAll(${JSON.stringify(selector)})].map((e) => e.textContent.trim())`)

// The card of the channel named `name`, as a WebDriver element.
/** @param {string} name */
async function card(name) {
  const at = await waitFor(`the card of ${name}`, async () => {
    const index = (await texts('[data-test="entity-card"] [data-test="channel-name"]')).indexOf(name)
    return index >= 0 ? index + 1 : null
  })
  return find(`[data-test="entity-card"]:nth-of-type(${at})`, await find('[data-test="channel-list"]'))
}
/** @param {string} name */
const statusOf = async (name) => {
  const names = await texts('[data-test="entity-card"] [data-test="channel-name"]')
  return (await texts('[data-test="entity-card"] [data-test="channel-status"]'))[names.indexOf(name)]
}

/** @param {string} type @param {Record<string, string>} fields */
async function createChannel(type, fields) {
  await click('[data-test="new-channel"]')
  await click(`[data-test="dlg-type-${type}"]`)
  for (const [field, value] of Object.entries(fields)) await typeInto(`[data-test="${field}"]`, value)
  await click('[data-test="dlg-save"]')
  await waitFor('the dialog to close', async () => (await text('[data-test="channel-dialog"]')) === null)
}

/** @param {string} name @param {string} expected */
async function toggle(name, expected) {
  await click('[data-test="channel-toggle"]', await card(name))
  await waitFor(`${name} ${expected}`, async () => (await statusOf(name)) === expected)
}

// The loopback clients of the TCP server channel, each with the moment the program closes it.
/** @type {(Socket & { ended: Promise<void> })[]} */
const clients = []

async function steps() {
  await waitFor('the channel list', () => text('[data-test="sidebar"] h2').then((t) => t === '通道'))

  const tcpPort = await freeTcpPort()
  const udpPort = await freeUdpPort()

  await test('a TCP server made in the dialog opens and lists two loopback clients; a kicked one leaves', async () => {
    await createChannel('tcp-server', { 'dlg-name': 'hub', 'dlg-ts-host': '127.0.0.1', 'dlg-ts-port': String(tcpPort) })
    assertEqual(await texts('[data-test="channel-address"]'), [`127.0.0.1:${tcpPort}`], 'address on the card')
    await click('[data-test="channel-name"]', await card('hub'))
    await toggle('hub', '连接成功')
    for (let n = 0; n < 2; ++n) {
      const socket = connect(tcpPort, '127.0.0.1')
      await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject))
      /** @type {Promise<void>} */
      const ended = new Promise((resolve) => socket.once('close', () => resolve()))
      socket.on('error', () => {})
      clients.push(Object.assign(socket, { ended }))
    }
    const addrs = clients.map((s) => `127.0.0.1:${s.localPort}`)
    const listed = await waitFor('both clients', async () => {
      const seen = await texts('[data-test="client-addr"]')
      return seen.length === 2 ? seen : null
    })
    assertEqual([...listed].sort(), [...addrs].sort(), 'client rows')
    assertEqual(await text('[data-test="client-list"] h3'), '客户端（2）', 'client list head')

    const kicked = listed[0]
    const row = await find('[data-test="client-row"]')
    await hover(row)
    await click('[data-test="client-kick"]', row)
    await within('the kicked client to be closed', clients[addrs.indexOf(kicked)].ended)
    await waitFor('the kicked client to leave', async () => {
      const seen = await texts('[data-test="client-addr"]')
      return seen.length === 1 && seen[0] !== kicked
    })
  })

  await test('a UDP channel made in the dialog counts the bytes of a datagram from a test socket', async () => {
    await createChannel('udp', { 'dlg-name': 'sensors', 'dlg-udp-host': '127.0.0.1', 'dlg-udp-port': String(udpPort) })
    await click('[data-test="channel-name"]', await card('sensors'))
    await toggle('sensors', '连接成功')
    assertEqual(await text('[data-test="bar-endpoint"]'), `bind 127.0.0.1:${udpPort}`, 'endpoint summary')
    const sender = createSocket('udp4')
    try {
      await new Promise((resolve) => sender.bind(0, '127.0.0.1', () => resolve(undefined)))
      await new Promise((resolve, reject) =>
        sender.send(Buffer.from('hello'), udpPort, '127.0.0.1', (error) =>
          error ? reject(error) : resolve(undefined),
        ),
      )
      await waitFor('the RX counter', async () => (await text('[data-test="bar-rx"]')) === 'RX 5B / 1 包')
    } finally {
      sender.close()
    }
  })

  await test('a screenshot with the channels listed is kept', async () => {
    const png = Buffer.from(await screenshot(driver, session.id), 'base64')
    writeFileSync(join(artifacts, 'window-channels.png'), png)
    assertEqual(png.subarray(1, 4).toString(), 'PNG', 'image format')
  })

  await test('stop and delete while a TCP client channel connects end the attempt; the id opens again', async () => {
    const silent = await unansweredListener()
    try {
      await createChannel('tcp-client', {
        'dlg-name': 'slow',
        'dlg-tc-host': '127.0.0.1',
        'dlg-tc-port': String(silent.port),
        'dlg-tc-connect-timeout': '60000',
      })
      const id = await session.sync(
        `return JSON.parse(localStorage.getItem('debug-channels')).find((c) => c.name === 'slow').id`,
      )
      await toggle('slow', '正在连接')
      await toggle('slow', '未连接')
      assertEqual(await text('[data-test="toast"]'), null, 'notice after the stop')

      await toggle('slow', '正在连接')
      const element = await card('slow')
      await hover(element)
      await click('[data-test="channel-delete"]', element)
      await waitFor('slow to go', async () => !(await texts('[data-test="channel-name"]')).includes('slow'))
      assertEqual(await text('[data-test="toast"]'), null, 'notice after the delete')
      // Nothing of it is left in the backend: its id opens at once.
      /** @param {string} command */
      const invoke = (command) =>
        session.settle(
          `window.__NUVEX__.invoke('${command}', { channelId: ${id}, kind: 'tcp-server', uri: 'tcp://127.0.0.1:0' })`,
        )
      assertEqual(await invoke('open_channel'), { ok: null }, 'the id opened again')
      assertEqual(await invoke('close_channel'), { ok: null }, 'and closed')
    } finally {
      await silent.close()
    }
  })

  await test('both channels close and are deleted; the status bar then shows no channel', async () => {
    for (const name of ['hub', 'sensors']) await toggle(name, '未连接')
    await within('the clients to be closed', Promise.all(clients.map((s) => s.ended)))
    for (const name of ['sensors', 'hub']) {
      const element = await card(name)
      await hover(element)
      await click('[data-test="channel-delete"]', element)
      await waitFor(`${name} to go`, async () => !(await texts('[data-test="channel-name"]')).includes(name))
    }
    assertEqual(await text('[data-test="status-bar"]'), '未选择通道', 'status bar')
    assertEqual(await session.sync(`return localStorage.getItem('debug-channels')`), '[]', 'stored channels')
  })
}

await withDriver(
  async (started) => {
    driver = started
    session = await openSession(driver, binary)
    try {
      await steps()
    } finally {
      await session.close()
    }
  },
  () => {
    for (const socket of clients) socket.destroy()
    rmSync(appFolder, { recursive: true, force: true })
  },
)

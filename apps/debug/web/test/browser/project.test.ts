// Saving and opening a project through the page's own buttons, with the shell faked.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startHarness, type Harness } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

const FILTERS = [{ name: 'Nuvex Debug Project', extensions: ['json'] }]

const storedChannels = JSON.stringify([
  { id: 3, name: 'PLC', type: 'tcp-client', tcpClient: { host: '10.0.0.5', port: 1502 } },
  {
    id: 8,
    name: 'Beacon',
    type: 'udp',
    udp: { port: 7000, peer: '10.0.0.9:7001' },
    multiSend: [{ enabled: true, text: '01 02', mode: 'hex', comment: 'ping' }],
  },
])

// A channel's groups at their defaults, written out: their values and key order are the file format.
const DEFAULT_GROUPS = {
  serial: { port: '/dev/ttyUSB0', baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' },
  tcpClient: {
    host: '127.0.0.1',
    port: 502,
    connectTimeoutMs: 5000,
    readTimeoutMs: 0,
    writeTimeoutMs: 0,
    nodelay: true,
    keepalive: true,
    sendBuffer: 0,
    recvBuffer: 0,
  },
  tcpServer: {
    host: '0.0.0.0',
    port: 502,
    maxConnections: 32,
    nodelay: true,
    keepalive: true,
    sendBuffer: 0,
    recvBuffer: 0,
  },
  udp: {
    host: '0.0.0.0',
    port: 5000,
    peer: '',
    broadcast: false,
    multicast: false,
    multicastTtl: 1,
    multicastLoopback: true,
  },
}

// The saved text in full: key order, defaults and the final line break are the file format.
const expectedText =
  JSON.stringify(
    {
      format_version: 1,
      name: 'Nuvex Debug Project',
      channels: [
        {
          id: 3,
          name: 'PLC',
          type: 'tcp-client',
          ...DEFAULT_GROUPS,
          tcpClient: { ...DEFAULT_GROUPS.tcpClient, host: '10.0.0.5', port: 1502 },
          multiSend: [],
        },
        {
          id: 8,
          name: 'Beacon',
          type: 'udp',
          ...DEFAULT_GROUPS,
          udp: { ...DEFAULT_GROUPS.udp, port: 7000, peer: '10.0.0.9:7001' },
          multiSend: [{ enabled: true, text: '01 02', mode: 'hex', comment: 'ping' }],
        },
      ],
    },
    null,
    2,
  ) + '\n'

const names = (page: Page) => page.locator('[data-test="sidebar"] [data-test="channel-name"]').allInnerTexts()

const card = (page: Page, name: string) =>
  page.locator('[data-test="entity-card"]').filter({ has: page.getByText(name, { exact: true }) })

describe('project files in a browser', () => {
  it('saves every channel as the exact project text through the save dialog', async () => {
    const shell = await harness.open({
      storage: { 'debug-channels': storedChannels },
      services: { 'dialog.save': { ok: '/home/u/rig.json' } },
    })
    await shell.page.click('[data-test="project-save"]')
    await expect.poll(() => shell.calls('write_text_file')).toHaveLength(1)
    const [write] = await shell.calls('write_text_file')
    expect(write.args).toEqual({ path: '/home/u/rig.json', content: expectedText })
    expect((await shell.serviceCalls()).find((c) => c.name === 'dialog.save')?.args).toEqual({
      defaultPath: 'nuvex-debug-project.json',
      filters: FILTERS,
    })
  })

  it('opens a project in place of the channels, closing the open one first', async () => {
    const project = JSON.stringify({
      format_version: 1,
      name: 'Rig',
      channels: [
        { id: 2, name: 'Loaded A', type: 'serial' },
        { id: 9, name: 'Loaded B', type: 'tcp-server', tcpServer: { port: 9000 } },
      ],
    })
    const shell = await harness.open({
      storage: { 'debug-channels': storedChannels },
      services: { 'dialog.open': { ok: '/home/u/rig.json' } },
      answers: { read_text_file: { ok: project } },
    })
    await shell.emit('debug:state', { channelId: 8, state: 'open' })
    await shell.page.click('[data-test="project-open"]')
    await expect.poll(() => names(shell.page)).toEqual(['Loaded A', 'Loaded B'])
    expect((await shell.calls()).map((c) => [c.cmd, c.args])).toEqual([
      ['read_text_file', { path: '/home/u/rig.json' }],
      ['close_channel', { channelId: 8 }],
    ])
    expect((await shell.serviceCalls()).find((c) => c.name === 'dialog.open')?.args).toEqual({ filters: FILTERS })
    const stored = await shell.page.evaluate(() => JSON.parse(localStorage.getItem('debug-channels') ?? '[]'))
    expect(stored.map((c: { id: number; tcpServer: { port: number } }) => [c.id, c.tcpServer.port])).toEqual([
      [2, 502],
      [9, 9000],
    ])
  })

  // Storage refused the list without a word: the window showed the project, and after a restart
  // the old list was back.
  it('a project too large for the page storage is shown, and the notice says the list could not be saved', async () => {
    // Past the 5 242 880 characters chromium keeps per origin, also with one channel fewer.
    const big = 'A'.repeat(3_000_000)
    const project = JSON.stringify({
      format_version: 1,
      name: 'Big',
      channels: [2, 5, 9].map((id) => ({ id, name: `Big ${id}`, type: 'udp', multiSend: [{ text: big }] })),
    })
    const shell = await harness.open({
      storage: { 'debug-channels': storedChannels },
      services: { 'dialog.open': { ok: '/home/u/big.json' } },
    })
    await shell.answer('read_text_file', { ok: project })
    const toast = shell.page.locator('[data-test="toast"]')
    await shell.page.click('[data-test="project-open"]')
    await expect.poll(() => names(shell.page)).toEqual(['Big 2', 'Big 5', 'Big 9'])
    await expect.poll(() => toast.textContent()).toMatch(/^通道列表无法保存：.+/)
    expect(await shell.page.evaluate(() => localStorage.getItem('debug-channels'))).toBe(storedChannels)
    // Every later save that fails says so again, in the locale of the moment.
    await shell.page.click('[data-test="locale-toggle"]')
    await card(shell.page, 'Big 2').hover()
    await card(shell.page, 'Big 2').locator('[data-test="channel-delete"]').click()
    await expect.poll(() => names(shell.page)).toEqual(['Big 5', 'Big 9'])
    await expect.poll(() => toast.textContent()).toMatch(/^The channel list could not be saved: .+/)
    expect(await shell.page.evaluate(() => localStorage.getItem('debug-channels'))).toBe(storedChannels)
  })

  it('a file that is no project, or holds a bad channel, shows "invalid project file" and changes nothing', async () => {
    for (const text of [
      JSON.stringify({ format_version: 2, channels: [] }),
      JSON.stringify({ format_version: 1, channels: [{ id: 4 }, { id: 4 }] }),
      JSON.stringify({ format_version: 1, channels: [{ id: 4 }, 'x'] }),
    ]) {
      const shell = await harness.open({
        storage: { 'debug-channels': storedChannels },
        services: { 'dialog.open': { ok: '/home/u/bad.json' } },
        answers: { read_text_file: { ok: text } },
      })
      await shell.emit('debug:state', { channelId: 3, state: 'open' })
      await shell.page.click('[data-test="project-open"]')
      await expect
        .poll(() => shell.page.locator('[data-test="toast"]').textContent(), { message: text })
        .toBe('invalid project file')
      expect(await names(shell.page), text).toEqual(['PLC', 'Beacon'])
      expect(await shell.calls('close_channel'), text).toEqual([])
    }
  })
})

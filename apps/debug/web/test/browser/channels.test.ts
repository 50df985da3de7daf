import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startHarness, type Harness } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

const PORTS = {
  ok: [
    { port_name: '/dev/ttyACM0', description: 'USB ACM' },
    { port_name: '/dev/ttyS0', description: '' },
  ],
}

async function fill(page: Page, fields: Record<string, string>) {
  for (const [test, value] of Object.entries(fields)) await page.fill(`[data-test="${test}"]`, value)
}

async function createChannel(page: Page, type: string, fields: Record<string, string> = {}) {
  await page.click('[data-test="new-channel"]')
  await page.click(`[data-test="dlg-type-${type}"]`)
  await fill(page, fields)
  await page.click('[data-test="dlg-save"]')
}

const card = (page: Page, name: string) =>
  page.locator('[data-test="entity-card"]').filter({ has: page.getByText(name, { exact: true }) })

describe('channel dialog and list', () => {
  it.each([
    [
      'serial',
      { 'dlg-name': 'meter' },
      'serial:///dev/ttyACM0?baud=9600&data_bits=8&stop_bits=1&parity=none&flow_control=none&read_timeout=100',
    ],
    [
      'tcp-client',
      { 'dlg-name': 'plc', 'dlg-tc-host': ' [::1] ', 'dlg-tc-port': '1502', 'dlg-tc-write-timeout': '250' },
      'tcp://[::1]:1502?connect_timeout=5000&write_timeout=250&nodelay=true',
    ],
    [
      'tcp-server',
      { 'dlg-name': 'hub', 'dlg-ts-port': '9000', 'dlg-ts-max-connections': '2' },
      'tcp://0.0.0.0:9000?max_connections=2&nodelay=true',
    ],
    ['udp', { 'dlg-name': 'sensors', 'dlg-udp-peer': ' 10.0.0.2:7000 ' }, 'udp://0.0.0.0:5000?peer=10.0.0.2:7000'],
  ])('creates a %s channel through the dialog and opens it with the URI it builds', async (kind, fields, uri) => {
    const { page, calls } = await harness.open({ answers: { list_serial_ports: PORTS } })
    await createChannel(page, kind, fields)
    expect(await page.locator('[data-test="channel-dialog"]').count()).toBe(0)
    await card(page, fields['dlg-name']).locator('[data-test="channel-toggle"]').click()
    await expect.poll(() => calls('open_channel')).toEqual([{ cmd: 'open_channel', args: { channelId: 1, kind, uri } }])
  })

  it('offers the detected ports, fills the first into an empty field, and refreshes on demand', async () => {
    const { page, calls, answer } = await harness.open({ answers: { list_serial_ports: PORTS } })
    await page.click('[data-test="new-channel"]')
    const port = page.locator('[data-test="serial-port"]')
    await expect.poll(() => port.inputValue()).toBe('/dev/ttyACM0')
    expect(await port.getAttribute('list')).toBe('nuvex-serial-ports')
    const options = await page.$$eval('#nuvex-serial-ports option', (list) =>
      list.map((o) => [(o as HTMLOptionElement).value, o.getAttribute('label')]),
    )
    expect(options).toEqual([
      ['/dev/ttyACM0', 'USB ACM'],
      ['/dev/ttyS0', null],
    ])
    await answer('list_serial_ports', { err: 'no device registry' })
    await port.fill('')
    await page.click('[data-test="serial-refresh"]')
    await expect.poll(() => port.inputValue()).toBe('/dev/ttyUSB0')
    expect(await port.getAttribute('placeholder')).toBe('未检测到串口，可手动输入')
    expect((await calls('list_serial_ports')).length).toBe(2)
    expect(await page.locator('[data-test="toast"]').count()).toBe(0)
  })

  it.each([
    ['tcp-client', { 'dlg-tc-port': '0' }, '网络参数无效：地址不能为空，端口 1-65535，连接数 ≥ 1'],
    ['tcp-client', { 'dlg-tc-port': '70000' }, '网络参数无效：地址不能为空，端口 1-65535，连接数 ≥ 1'],
    ['tcp-server', { 'dlg-ts-host': '  ' }, '网络参数无效：地址不能为空，端口 1-65535，连接数 ≥ 1'],
    ['tcp-server', { 'dlg-ts-max-connections': '0' }, '网络参数无效：地址不能为空，端口 1-65535，连接数 ≥ 1'],
    ['udp', { 'dlg-udp-port': '' }, '网络参数无效：地址不能为空，端口 1-65535，连接数 ≥ 1'],
  ])('refuses a %s with %j: the dialog stays open with the notice', async (type, fields, notice) => {
    const { page } = await harness.open()
    await createChannel(page, type, fields)
    expect(await page.locator('[data-test="channel-dialog"]').count()).toBe(1)
    expect(await page.textContent('[data-test="toast"]')).toBe(notice)
    expect(await page.locator('[data-test="entity-card"]').count()).toBe(0)
    await page.click('[data-test="dlg-cancel"]')
    expect(await page.locator('[data-test="channel-dialog"]').count()).toBe(0)
  })

  it.each([
    ['tcp-client', 'tcpClient'],
    ['tcp-server', 'tcpServer'],
  ])('stores the socket options a %s channel sets in the advanced section', async (kind, group) => {
    const { page } = await harness.open()
    await page.click('[data-test="new-channel"]')
    await page.click(`[data-test="dlg-type-${kind}"]`)
    await page.fill('[data-test="dlg-name"]', 'opts')
    const section = page.locator(`[data-test="dlg-${kind}"]`)
    await section.locator('summary').click()
    await section.getByLabel('TCP_NODELAY').uncheck()
    await section.getByLabel('Keepalive').uncheck()
    const buffers = section.locator('.advanced-body input[type="number"]')
    await buffers.nth(0).fill('8192')
    await buffers.nth(1).fill('16384')
    await page.click('[data-test="dlg-save"]')
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('debug-channels')))!)
    expect(stored[0][group]).toMatchObject({ nodelay: false, keepalive: false, sendBuffer: 8192, recvBuffer: 16384 })
  })

  it('saves clamped values and keeps the other kinds settings when the type is switched', async () => {
    const { page } = await harness.open()
    await createChannel(page, 'tcp-client', { 'dlg-name': 'c', 'dlg-tc-connect-timeout': '20' })
    await card(page, 'c').hover()
    await card(page, 'c').locator('[data-test="channel-edit"]').click()
    expect(await page.inputValue('[data-test="dlg-tc-connect-timeout"]')).toBe('100')
    await page.click('[data-test="dlg-type-udp"]')
    await page.click('[data-test="dlg-udp"] summary')
    await page.check('[data-test="dlg-udp-multicast"]')
    await page.fill('[data-test="dlg-udp-ttl"]', '300')
    await page.click('[data-test="dlg-save"]')
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('debug-channels')))!)
    expect([stored[0].type, stored[0].tcpClient.connectTimeoutMs, stored[0].udp.multicastTtl]).toEqual([
      'udp',
      100,
      255,
    ])
    await card(page, 'c').click()
    expect(await page.textContent('[data-test="bar-endpoint"]')).toBe('bind 0.0.0.0:5000')
  })

  it('shows an error state on the card and in the status bar', async () => {
    const { page, emit } = await harness.open({
      storage: { 'debug-channels': '[{"id":1,"name":"plc","type":"tcp-client"}]' },
    })
    await emit('debug:state', { channelId: 1, state: 'error', message: 'connect: connection refused' })
    expect(await page.textContent('[data-test="channel-error"]')).toBe('connect: connection refused')
    expect(await page.getAttribute('[data-test="channel-error"]', 'title')).toBe('connect: connection refused')
    expect((await page.textContent('[data-test="channel-status"]'))?.trim()).toBe('连接失败')
    expect((await page.textContent('[data-test="bar-status"]'))?.trim()).toBe('连接失败')
    await emit('debug:state', { channelId: 1, state: 'connecting' })
    expect(await page.locator('[data-test="channel-error"]').count()).toBe(0)
    expect(await page.getAttribute('[data-test="channel-toggle"]', 'title')).toBe('关闭')
  })

  it('a rejected open shows its text as the notice', async () => {
    const { page } = await harness.open({
      storage: { 'debug-channels': '[{"id":1,"name":"hub","type":"tcp-server"}]' },
      answers: { open_channel: { err: 'I/O error: address already in use' } },
    })
    await page.click('[data-test="channel-toggle"]')
    await expect.poll(() => page.textContent('[data-test="toast"]')).toBe('I/O error: address already in use')
  })

  it('the client list follows debug:peer; kick asks the backend and the row waits for it', async () => {
    const { page, emit, calls } = await harness.open({
      storage: { 'debug-channels': '[{"id":3,"name":"hub","type":"tcp-server"}]' },
    })
    const rows = page.locator('[data-test="client-addr"]')
    expect(await page.textContent('[data-test="client-list"]')).toContain('暂无客户端接入')
    await emit('debug:peer', { channelId: 3, clientId: 1, addr: '127.0.0.1:4001', action: 'joined' })
    await emit('debug:peer', { channelId: 3, clientId: 2, addr: '127.0.0.1:4002', action: 'joined' })
    expect(await rows.allTextContents()).toEqual(['127.0.0.1:4001', '127.0.0.1:4002'])
    expect(await page.textContent('[data-test="client-list"] h3')).toBe('客户端（2）')
    await page.locator('[data-test="client-row"]').first().hover()
    await page.locator('[data-test="client-kick"]').first().click()
    await expect
      .poll(() => calls('disconnect_client'))
      .toEqual([{ cmd: 'disconnect_client', args: { channelId: 3, clientId: 1 } }])
    expect(await rows.count()).toBe(2)
    await emit('debug:peer', { channelId: 3, clientId: 1, addr: '127.0.0.1:4001', action: 'left' })
    expect(await rows.allTextContents()).toEqual(['127.0.0.1:4002'])
  })

  it('Control+F focuses the filter; Escape there clears it; the filter narrows by text and status', async () => {
    const { page, emit } = await harness.open({
      storage: {
        'debug-channels': JSON.stringify([
          { id: 1, name: 'meter', type: 'serial' },
          { id: 2, name: 'plc', type: 'tcp-client', tcpClient: { host: '192.168.1.20' } },
          { id: 3, name: 'hub', type: 'tcp-server', tcpServer: { host: '192.168.1.5' } },
        ]),
      },
    })
    const names = () => page.locator('[data-test="channel-name"]').allTextContents()
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-test') ?? null)
    for (const keys of ['Meta+F', 'Control+Shift+F', 'Control+F']) {
      await page.click('[data-test="bar-status"]')
      expect(await focused()).toBeNull()
      // The page's handler takes the key press away from the webview's own search. The watcher is
      // in place before the key is pressed (an evaluate left pending may reach the page after it).
      await page.evaluate(() => {
        const w = window as unknown as { __taken?: boolean }
        delete w.__taken
        const onKey = (e: KeyboardEvent) => {
          if (e.key.toLowerCase() !== 'f') return
          window.removeEventListener('keydown', onKey)
          w.__taken = e.defaultPrevented
        }
        window.addEventListener('keydown', onKey)
      })
      await page.keyboard.press(keys)
      const taken = await page.evaluate(() => (window as unknown as { __taken?: boolean }).__taken ?? null)
      expect([keys, taken, await focused()]).toEqual([keys, true, 'filter-input'])
    }
    await page.keyboard.type('TCP')
    expect(await names()).toEqual(['plc', 'hub'])
    // Escape elsewhere leaves the text; in the field it empties it.
    await page.click('[data-test="bar-status"]')
    await page.keyboard.press('Escape')
    expect(await names()).toEqual(['plc', 'hub'])
    await page.keyboard.press('Control+F')
    await page.keyboard.press('Escape')
    expect(await names()).toEqual(['meter', 'plc', 'hub'])
    await page.fill('[data-test="filter-input"]', '192.168.1')
    expect(await names()).toEqual(['plc', 'hub'])
    await emit('debug:state', { channelId: 3, state: 'error', message: 'x' })
    await page.click('[data-test="filter-status-error"]')
    expect(await names()).toEqual(['hub'])
    await page.fill('[data-test="filter-input"]', 'nothing')
    expect(await page.textContent('[data-test="channel-list"]')).toContain('没有匹配的通道')
  })

  // Stored records with a field of the wrong type made the sidebar vanish at the first filter
  // key, the edit dialog's save throw, or the whole list stay empty.
  it('stored records with fields of the wrong type load with defaults: the list filters and the dialog saves', async () => {
    const deep = '['.repeat(100_000) + ']'.repeat(100_000)
    const { page } = await harness.open({
      storage: {
        'debug-channels': `[{"id":1,"name":"aa"},{"id":2,"name":"bb","type":"udp"},
          {"id":3,"name":"cc","type":"tcp-client","tcpClient":{"host":7,"port":"x"}},{"id":4,"name":${deep}}]`,
      },
    })
    const names = () => page.locator('[data-test="channel-name"]').allTextContents()
    expect(await names()).toEqual(['aa', 'bb', 'cc', 'Channel 4'])
    expect(await page.locator('[data-test="channel-type"]').allTextContents()).toEqual([
      'serial',
      'udp',
      'tcp-client',
      'serial',
    ])
    await page.fill('[data-test="filter-input"]', 'b')
    // The serial addresses hold "ttyUSB"; only the TCP client has no "b" in its name, type or address.
    expect(await names()).toEqual(['aa', 'bb', 'Channel 4'])
    expect(await page.locator('[data-test="new-channel"]').count()).toBe(1)
    expect(await page.locator('[data-test="project-open"]').count()).toBe(1)
    await page.fill('[data-test="filter-input"]', '')
    await card(page, 'cc').hover()
    await card(page, 'cc').locator('[data-test="channel-edit"]').click()
    expect(await page.inputValue('[data-test="dlg-tc-host"]')).toBe('127.0.0.1')
    await page.click('[data-test="dlg-save"]')
    expect(await page.locator('[data-test="channel-dialog"]').count()).toBe(0)
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('debug-channels')))!)
    expect(stored.map((c: { type: string }) => c.type)).toEqual(['serial', 'udp', 'tcp-client', 'serial'])
    expect([stored[2].tcpClient.host, stored[2].tcpClient.port, stored[3].name]).toEqual([
      '127.0.0.1',
      502,
      'Channel 4',
    ])
  })

  it('deleting the selected channel selects the first remaining; deleting the last selects none', async () => {
    const { page, calls } = await harness.open({
      storage: { 'debug-channels': '[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"}]' },
    })
    await card(page, 'b').click()
    for (const [name, left] of [
      ['b', 'a'],
      ['a', 'c'],
    ]) {
      await card(page, name).hover()
      await card(page, name).locator('[data-test="channel-delete"]').click()
      await expect.poll(() => page.locator('.card-selected [data-test="channel-name"]').textContent()).toBe(left)
    }
    await card(page, 'c').hover()
    await card(page, 'c').locator('[data-test="channel-delete"]').click()
    expect(await page.textContent('[data-test="status-bar"]')).toBe('未选择通道')
    expect(await page.textContent('[data-test="channel-list"]')).toContain('暂无通道')
    expect(await calls('close_channel')).toEqual([])
  })

  // Every channel used to be a full card: thousands of them froze the window at each change.
  it('draws only the cards in view of a long list; scrolling, the filter and the selection reach every channel', async () => {
    const count = 2000
    const stored = Array.from({ length: count }, (_, i) => ({
      id: i + 1,
      name: `Line ${i + 1}`,
      type: i % 2 ? 'udp' : 'serial',
      udp: { host: '10.0.0.1', port: 7000 + i },
    }))
    const { page, emit } = await harness.open({ storage: { 'debug-channels': JSON.stringify(stored) } })
    const list = page.locator('[data-test="channel-list"]')
    const names = () => page.locator('[data-test="channel-name"]').allTextContents()
    // Cards whose lines do not fit their fixed height would make the list's sums wrong.
    const overflowing = () =>
      page.$$eval('[data-test="entity-card"]', (cards) => cards.filter((c) => c.scrollHeight > c.clientHeight).length)
    expect(await page.textContent('[data-test="channel-count"]')).toBe(`${count} 通道`)
    const first = await names()
    expect(first[0]).toBe('Line 1')
    expect(first.length).toBeLessThan(40)
    expect(await overflowing()).toBe(0)

    // A long error line is cut to one line; the card grows by that line and its neighbours follow.
    await emit('debug:state', { channelId: 2, state: 'error', message: 'connect: connection refused '.repeat(20) })
    expect(await page.locator('[data-test="channel-error"]').count()).toBe(1)
    expect(await overflowing()).toBe(0)

    await list.evaluate((el) => (el.scrollTop = el.scrollHeight))
    await expect.poll(async () => (await names()).at(-1)).toBe(`Line ${count}`)
    expect((await names()).length).toBeLessThan(40)
    await card(page, `Line ${count}`).click()
    expect(await page.textContent('[data-test="bar-endpoint"]')).toBe('bind 10.0.0.1:8999')

    // The filter answers over the whole list, from any scroll position; clearing it gives it all back.
    await page.fill('[data-test="filter-input"]', 'line 150')
    expect((await names()).slice(0, 3)).toEqual(['Line 150', 'Line 1500', 'Line 1501'])
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight))
    await expect.poll(async () => (await names()).at(-1)).toBe('Line 1509')
    await page.fill('[data-test="filter-input"]', '10.0.0.1:8999')
    expect(await names()).toEqual([`Line ${count}`])
    expect(await page.locator('.card-selected [data-test="channel-name"]').textContent()).toBe(`Line ${count}`)
    await page.fill('[data-test="filter-input"]', '')
    await page.click('[data-test="filter-status-error"]')
    expect(await names()).toEqual(['Line 2'])
    await page.click('[data-test="filter-status-all"]')
    await list.evaluate((el) => (el.scrollTop = 0))
    await expect.poll(async () => (await names())[0]).toBe('Line 1')
  })

  it('the status bar counts traffic and resets it', async () => {
    const { page, emit } = await harness.open({
      storage: {
        'debug-channels': '[{"id":1,"name":"m","serial":{"port":"/dev/ttyS1","parity":"even","stopBits":2}}]',
      },
    })
    await emit('debug:rx', { channelId: 1, frames: [{ atMs: 1, peer: null, bytes: Array(1536).fill(7) }] })
    await emit('debug:tx', { channelId: 1, atMs: 2, peer: null, bytes: [1, 2] })
    // The counters are drawn on the traffic rows' beat.
    await expect.poll(() => page.textContent('[data-test="bar-tx"]')).toBe('TX 2B / 1 包')
    expect(await page.textContent('[data-test="bar-rx"]')).toBe('RX 1.5KB / 1 包')
    expect(await page.textContent('[data-test="bar-endpoint"]')).toBe('/dev/ttyS1 9600/8E2')
    await page.click('[data-test="bar-reset"]')
    await expect.poll(() => page.textContent('[data-test="bar-rx"]')).toBe('RX 0B / 0 包')
  })

  it('shows names and errors from outside as text, never as markup', async () => {
    const { page, emit } = await harness.open({
      storage: { 'debug-channels': '[{"id":1,"name":"<img src=x onerror=window.__hit=1>","type":"tcp-server"}]' },
    })
    await emit('debug:state', { channelId: 1, state: 'error', message: '<b>bold</b>' })
    await emit('debug:peer', { channelId: 1, clientId: 1, addr: '<i>x</i>', action: 'joined' })
    expect(await page.textContent('[data-test="channel-name"]')).toBe('<img src=x onerror=window.__hit=1>')
    expect(await page.textContent('[data-test="channel-error"]')).toBe('<b>bold</b>')
    expect(await page.textContent('[data-test="client-addr"]')).toBe('<i>x</i>')
    expect(await page.evaluate(() => [document.querySelectorAll('img, b, i').length, 'hit' in window])).toEqual([
      0,
      false,
    ])
  })
})

// The traffic view, the send pane and the multi-send panel in chromium, with the shell faked.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startHarness, type Harness, type ShellPage } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

const udp = (id: number, name: string) => ({ id, name, type: 'udp' })
const tcpServer = (id: number, name: string) => ({ id, name, type: 'tcp-server' })

async function openWith(channels: object[], options: Parameters<Harness['open']>[0] = {}): Promise<ShellPage> {
  return harness.open({ ...options, storage: { 'debug-channels': JSON.stringify(channels) } })
}

const rx = (channelId: number, frames: { atMs?: number; peer?: string | null; bytes: number[] }[]) => ({
  channelId,
  frames: frames.map((f) => ({
    atMs: f.atMs ?? Date.UTC(2024, 0, 31, 1, 2, 3, 4),
    peer: f.peer ?? null,
    bytes: f.bytes,
  })),
})

const lines = (page: Page) => page.locator('[data-test="rx-line"]')
const lineTexts = (page: Page) => lines(page).allTextContents()
const select = (page: Page, name: string) =>
  page.locator('[data-test="sidebar"]').getByText(name, { exact: true }).click()

// Two animation frames: whatever the view had to redraw is drawn by then.
const frames = (page: Page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))

async function setOpen(shell: ShellPage, channelId: number, state = 'open') {
  await shell.emit('debug:state', { channelId, state })
}

describe('traffic view', () => {
  it('pausing freezes the lines; ten messages show only after resuming, and an export while paused has them', async () => {
    const shell = await openWith([udp(1, 'COM 3/main')], {
      services: { 'dialog.save': { ok: '/tmp/out.log' } },
    })
    const { page } = shell
    await shell.emit('debug:rx', rx(1, [{ bytes: [0x48, 0x69, 0x0d, 0x0a] }]))
    await expect.poll(() => lines(page).count()).toBe(1)
    await page.click('[data-test="rx-pause"]')
    expect(await page.textContent('[data-test="rx-pause"]')).toContain('恢复')
    for (let i = 0; i < 10; i++) await shell.emit('debug:rx', rx(1, [{ bytes: [i] }]))
    // The counters go on while the lines stand still.
    await expect.poll(() => page.textContent('[data-test="bar-rx"]')).toContain('11 包')
    expect(await lines(page).count()).toBe(1)

    await page.click('[data-test="rx-export"]')
    await expect.poll(async () => (await shell.calls('write_text_file')).length).toBe(1)
    const [write] = await shell.calls('write_text_file')
    expect(write.args.path).toBe('/tmp/out.log')
    const logged = String(write.args.content).split('\n')
    expect(logged).toHaveLength(12) // 11 lines and the final line break
    expect(logged[0]).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.004 RX - 48 69 0D 0A$/)
    expect(logged[10]).toMatch(/ RX - 09$/)
    const [save] = (await shell.serviceCalls()).filter((c) => c.name === 'dialog.save')
    expect(save.args).toEqual({
      defaultPath: 'debug-COM_3_main.log',
      filters: [{ name: 'Debug Log', extensions: ['log', 'txt'] }],
    })

    await page.click('[data-test="rx-pause"]')
    await expect.poll(() => lines(page).count()).toBe(11)
    expect((await lineTexts(page))[0]).toMatch(/^\d\d:\d\d:\d\d\.004RX48 69 0D 0A$/)
    await page.click('[data-test="rx-ascii"]')
    await expect.poll(async () => (await lineTexts(page))[0]).toMatch(/RXHi\.\.$/)
  })

  it('a paused channel selected again shows its lines as they are then', async () => {
    const shell = await openWith([udp(1, 'A'), udp(2, 'B')])
    const { page } = shell
    await shell.emit('debug:rx', rx(1, [{ bytes: [1] }]))
    await expect.poll(() => lines(page).count()).toBe(1)
    await page.click('[data-test="rx-pause"]')
    await shell.emit('debug:rx', rx(1, [{ bytes: [2] }]))
    await select(page, 'B')
    await expect.poll(() => page.locator('[data-test="rx-empty"]').count()).toBe(1)
    await select(page, 'A')
    await expect.poll(() => lines(page).count()).toBe(2)
    await shell.emit('debug:rx', rx(1, [{ bytes: [3] }]))
    await frames(page)
    expect(await lines(page).count()).toBe(2)
    expect(await page.textContent('[data-test="rx-pause"]')).toContain('恢复')
  })

  it('disables the exports without messages and without a channel; clear empties the view', async () => {
    const shell = await openWith([udp(1, 'A')])
    const { page } = shell
    expect(await page.isDisabled('[data-test="rx-export"]')).toBe(true)
    expect(await page.isDisabled('[data-test="rx-export-pcap"]')).toBe(true)
    await shell.emit('debug:rx', rx(1, [{ bytes: [1] }]))
    await expect.poll(() => page.isDisabled('[data-test="rx-export"]')).toBe(false)
    expect(await page.isDisabled('[data-test="rx-export-pcap"]')).toBe(false)
    await page.click('[data-test="rx-clear"]')
    await expect.poll(() => page.locator('[data-test="rx-empty"]').textContent()).toBe('暂无报文')
    expect(await page.isDisabled('[data-test="rx-export"]')).toBe(true)

    const none = await harness.open()
    expect(await none.page.isDisabled('[data-test="rx-export"]')).toBe(true)
    expect(await none.page.textContent('[data-test="rx-empty"]')).toBe('暂无报文')
    expect(await none.page.locator('[data-test="multi-send"]').count()).toBe(0)
    expect(await none.page.isDisabled('[data-test="tx-send"]')).toBe(true)
  })

  it('writes a pcap export with one record per stored message', async () => {
    const shell = await openWith([udp(1, '串口')], { services: { 'dialog.save': { ok: '/tmp/x.pcap' } } })
    await shell.emit('debug:rx', rx(1, [{ atMs: 5, peer: '10.0.0.2:7000', bytes: [1, 2] }]))
    await shell.emit('debug:tx', { channelId: 1, atMs: 6, peer: null, bytes: [255] })
    await expect.poll(() => lines(shell.page).count()).toBe(2)
    await shell.page.click('[data-test="rx-export-pcap"]')
    await expect.poll(async () => (await shell.calls('export_pcap')).length).toBe(1)
    expect((await shell.calls('export_pcap'))[0].args).toEqual({
      path: '/tmp/x.pcap',
      records: [
        { atMs: 5, dir: 'recv', peer: '10.0.0.2:7000', bytes: [1, 2] },
        { atMs: 6, dir: 'send', peer: null, bytes: [255] },
      ],
    })
    const [save] = (await shell.serviceCalls()).filter((c) => c.name === 'dialog.save')
    expect(save.args).toEqual({ defaultPath: 'debug-_.pcap', filters: [{ name: 'pcap', extensions: ['pcap'] }] })
  })

  it('shows a failed export in the notice', async () => {
    const shell = await openWith([udp(1, 'A')], {
      services: { 'dialog.save': { ok: '/nope/x.log' } },
      answers: { write_text_file: { err: 'failed to write /nope/x.tmp: No such file or directory (os error 2)' } },
    })
    await shell.emit('debug:rx', rx(1, [{ bytes: [1] }]))
    await expect.poll(() => shell.page.isDisabled('[data-test="rx-export"]')).toBe(false)
    await shell.page.click('[data-test="rx-export"]')
    await expect
      .poll(() => shell.page.textContent('[data-test="toast"]'))
      .toBe('failed to write /nope/x.tmp: No such file or directory (os error 2)')
  })

  it('hovering a line highlights every line of its peer, and leaving removes it', async () => {
    const shell = await openWith([udp(1, 'A')])
    const { page } = shell
    await shell.emit(
      'debug:rx',
      rx(1, [
        { peer: '10.0.0.2:1', bytes: [1] },
        { peer: '10.0.0.3:1', bytes: [2] },
        { peer: '10.0.0.2:1', bytes: [3] },
        { bytes: [4] },
      ]),
    )
    await expect.poll(() => lines(page).count()).toBe(4)
    const highlighted = () =>
      page.$$eval('[data-test="rx-line"]', (rows) => rows.map((r) => r.classList.contains('highlight')))
    await lines(page).nth(2).hover()
    await expect.poll(highlighted).toEqual([true, false, true, false])
    expect(await lines(page).nth(0).textContent()).toContain('10.0.0.2:1 → 01')
    await lines(page).nth(3).hover() // no peer: nothing
    await expect.poll(highlighted).toEqual([false, false, false, false])
    await lines(page).nth(1).hover()
    await expect.poll(highlighted).toEqual([false, true, false, false])
    await page.mouse.move(5, 5)
    await expect.poll(highlighted).toEqual([false, false, false, false])
  })

  it('follows new lines to the end, draws only the lines in view, and stays put without auto-scroll', async () => {
    const shell = await openWith([udp(1, 'A')])
    const { page } = shell
    const batch = Array.from({ length: 64 }, (_, i) => ({ bytes: [i, i, i, i] }))
    for (let i = 0; i < 40; i++) await shell.emit('debug:rx', rx(1, batch))
    const atEnd = () =>
      page.$eval('[data-test="rx-lines"]', (el) => Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 2)
    await expect.poll(atEnd).toBe(true)
    const drawn = await lines(page).count()
    expect(drawn).toBeGreaterThan(0)
    expect(drawn).toBeLessThan(200) // of 2560
    expect(await lines(page).last().textContent()).toContain('3F 3F 3F 3F')

    await page.uncheck('[data-test="rx-autoscroll"]')
    await page.$eval('[data-test="rx-lines"]', (el) => (el.scrollTop = 0))
    const height = () => page.$eval('[data-test="rx-lines"]', (el) => el.scrollHeight)
    const before = await height()
    await shell.emit('debug:rx', rx(1, batch))
    await expect.poll(height).toBeGreaterThan(before) // the new lines are drawn, below the view
    expect(await page.$eval('[data-test="rx-lines"]', (el) => el.scrollTop)).toBe(0)
    expect(await lines(page).first().textContent()).toContain('00 00 00 00')
  })
})

describe('send pane', () => {
  it('sends with Ctrl+Enter without a line break, remembers it and browses the history', async () => {
    const shell = await openWith([udp(1, 'A')])
    const { page } = shell
    await setOpen(shell, 1)
    const draft = page.locator('[data-test="tx-draft"]')
    await draft.fill('01 02')
    await draft.press('Control+Enter')
    await expect
      .poll(async () => (await shell.calls('send_bytes')).map((c) => c.args))
      .toEqual([{ channelId: 1, bytes: [1, 2], target: null }])
    expect(await draft.inputValue()).toBe('01 02')
    await draft.fill('hi\\r')
    await page.click('[data-test="tx-ascii"]')
    await page.fill('[data-test="tx-target"]', ' 10.0.0.9:7 ')
    await page.click('[data-test="tx-send"]')
    await expect.poll(async () => (await shell.calls('send_bytes')).length).toBe(2)
    expect((await shell.calls('send_bytes'))[1].args).toEqual({
      channelId: 1,
      bytes: [0x68, 0x69, 13],
      target: '10.0.0.9:7',
    })
    await draft.press('ArrowUp')
    expect(await draft.inputValue()).toBe('hi\\r')
    await draft.press('ArrowUp')
    expect(await draft.inputValue()).toBe('01 02')
    expect(await page.getAttribute('[data-test="tx-hex"]', 'aria-pressed')).toBe('true')
    await draft.press('ArrowDown')
    await draft.press('ArrowDown')
    // Past the newest entry: the draft as it was before browsing, in its mode.
    expect(await draft.inputValue()).toBe('hi\\r')
    expect(await page.getAttribute('[data-test="tx-ascii"]', 'aria-pressed')).toBe('true')
    await draft.press('ArrowDown')
    expect(await draft.inputValue()).toBe('hi\\r')
  })

  it('hex with CRC-16/MODBUS and CRLF asks the backend for the check, then adds the line end', async () => {
    const shell = await openWith([udp(1, 'A')], { answers: { compute_checksum: { ok: [1, 3, 0xaa, 0xbb] } } })
    const { page } = shell
    await setOpen(shell, 1)
    await page.fill('[data-test="tx-draft"]', '01 03')
    await page.selectOption('[data-test="tx-checksum"]', 'crc16-modbus')
    await page.selectOption('[data-test="tx-eol"]', 'crlf')
    await page.click('[data-test="tx-send"]')
    await expect.poll(async () => (await shell.calls('send_bytes')).length).toBe(1)
    expect((await shell.calls('compute_checksum'))[0].args).toEqual({ bytes: [1, 3], kind: 'crc16-modbus' })
    expect((await shell.calls('send_bytes'))[0].args.bytes).toEqual([1, 3, 0xaa, 0xbb, 13, 10])
  })

  it('shows parse failures and a closed channel in the notice, sending nothing', async () => {
    const shell = await openWith([udp(1, 'A')])
    const { page } = shell
    await setOpen(shell, 1)
    const toast = page.locator('[data-test="toast"]')
    for (const [text, message] of [
      ['01 02 GG', "invalid hex token #3: 'GG'"],
      ['  ', '发送内容为空'],
      ['0x', '发送内容为空'],
    ]) {
      await page.fill('[data-test="tx-draft"]', text)
      await page.click('[data-test="tx-send"]')
      await expect.poll(() => toast.textContent()).toBe(message)
    }
    await setOpen(shell, 1, 'closed')
    await expect.poll(() => page.isDisabled('[data-test="tx-send"]')).toBe(true)
    await page.fill('[data-test="tx-draft"]', '01')
    await page.locator('[data-test="tx-draft"]').press('Control+Enter')
    await expect.poll(() => toast.textContent()).toBe('通道未打开')
    expect(await shell.calls('send_bytes')).toEqual([])
  })

  it('sets the loop flag only once start_loop_send answers, clamps the interval and stops again', async () => {
    const shell = await openWith([udp(1, 'A')], { answers: { start_loop_send: { hold: true } } })
    const { page } = shell
    await setOpen(shell, 1)
    await page.fill('[data-test="tx-draft"]', 'AA')
    await page.fill('[data-test="tx-loop-ms"]', '5')
    await page.locator('[data-test="tx-loop-ms"]').dispatchEvent('change')
    await page.click('[data-test="tx-loop"]')
    await expect.poll(async () => (await shell.calls('start_loop_send')).length).toBe(1)
    expect((await shell.calls('start_loop_send'))[0].args).toEqual({
      channelId: 1,
      bytes: [0xaa],
      intervalMs: 20,
      target: null,
    })
    expect(await page.inputValue('[data-test="tx-loop-ms"]')).toBe('20')
    expect(await page.textContent('[data-test="tx-loop"]')).toContain('循环')
    await shell.release('start_loop_send', { ok: null })
    await expect.poll(() => page.textContent('[data-test="tx-loop"]')).toContain('停止')
    expect(await page.isDisabled('[data-test="tx-loop-ms"]')).toBe(true)
    expect(await page.getAttribute('[data-test="tx-loop"]', 'class')).toContain('danger')

    await page.click('[data-test="tx-loop"]')
    await expect.poll(() => page.textContent('[data-test="tx-loop"]')).toContain('循环')
    expect((await shell.calls('stop_loop_send')).map((c) => c.args)).toEqual([{ channelId: 1 }])
  })

  it('does not set the loop flag when the channel closed while start_loop_send was on its way', async () => {
    const shell = await openWith([udp(1, 'A')], { answers: { start_loop_send: { hold: true } } })
    const { page } = shell
    await setOpen(shell, 1)
    await page.fill('[data-test="tx-draft"]', 'AA')
    await page.click('[data-test="tx-loop"]')
    await expect.poll(async () => (await shell.calls('start_loop_send')).length).toBe(1)
    await setOpen(shell, 1, 'closed')
    await shell.release('start_loop_send', { ok: null })
    await frames(page)
    expect(await page.textContent('[data-test="tx-loop"]')).toContain('循环')
    expect(await page.isDisabled('[data-test="tx-loop"]')).toBe(true)
  })

  it('sends a file with progress, cancels it, and disables File while it runs', async () => {
    const shell = await openWith([tcpServer(1, 'S')], { services: { 'dialog.open': { ok: '/tmp/f.bin' } } })
    const { page } = shell
    await setOpen(shell, 1)
    await shell.emit('debug:peer', { channelId: 1, clientId: 4, addr: '127.0.0.1:5000', action: 'joined' })
    await page.selectOption('[data-test="tx-target"]', '4')
    await page.fill('[data-test="file-chunk"]', '1000.7')
    await page.locator('[data-test="file-chunk"]').dispatchEvent('change')
    await page.click('[data-test="file-send"]')
    await expect
      .poll(async () => (await shell.calls('send_file')).map((c) => c.args))
      .toEqual([{ channelId: 1, path: '/tmp/f.bin', chunkSize: 1000, intervalMs: 10, target: '4' }])
    await shell.emit('debug:progress', { channelId: 1, sentBytes: 512, totalBytes: 1024, status: 'running' })
    await expect.poll(() => page.textContent('[data-test="file-progress-text"]')).toBe('512/1024 B · 发送中')
    const bar = page.locator('[data-test="file-progress-bar"]')
    expect(await bar.getAttribute('aria-valuenow')).toBe('50')
    expect(await bar.locator('.progress-fill').evaluate((el) => (el as HTMLElement).style.width)).toBe('50%')
    expect(await page.isDisabled('[data-test="file-send"]')).toBe(true)
    await page.click('[data-test="file-cancel"]')
    await expect.poll(async () => (await shell.calls('cancel_file')).map((c) => c.args)).toEqual([{ channelId: 1 }])
    await shell.emit('debug:progress', { channelId: 1, sentBytes: 600, totalBytes: 1024, status: 'cancelled' })
    await expect.poll(() => page.textContent('[data-test="file-progress-text"]')).toBe('600/1024 B · 已取消')
    expect(await page.locator('[data-test="file-cancel"]').count()).toBe(0)
    expect(await page.isDisabled('[data-test="file-send"]')).toBe(false)
  })

  it('resets the targets when another channel is selected, and keeps each draft', async () => {
    const shell = await openWith([tcpServer(1, 'S'), udp(2, 'U'), udp(3, 'V')])
    const { page } = shell
    await shell.emit('debug:peer', { channelId: 1, clientId: 4, addr: '127.0.0.1:5000', action: 'joined' })
    await page.selectOption('[data-test="tx-target"]', '4')
    await page.fill('[data-test="tx-draft"]', 'S draft')
    await select(page, 'U')
    await page.fill('[data-test="tx-target"]', '10.0.0.1:9')
    await select(page, 'V')
    expect(await page.inputValue('[data-test="tx-target"]')).toBe('')
    await select(page, 'S')
    expect(await page.inputValue('[data-test="tx-target"]')).toBe('all')
    expect(await page.inputValue('[data-test="tx-draft"]')).toBe('S draft')
    expect(await page.textContent('[data-test="tx-target"] option')).toBe('全部客户端（1）')
  })
})

describe('multi-send panel', () => {
  const entries = [
    { enabled: true, text: '01', mode: 'hex', comment: 'a' },
    { enabled: true, text: ' ', mode: 'hex', comment: 'blank' },
    { enabled: false, text: 'GG', mode: 'hex', comment: 'off' },
    { enabled: true, text: 'hi', mode: 'ascii', comment: '' },
  ]

  it('runs a sequence of the enabled, non-blank entries at 20 ms for an empty interval, and stops it', async () => {
    const shell = await openWith([{ ...udp(1, 'A'), multiSend: entries }])
    const { page } = shell
    await setOpen(shell, 1)
    await page.fill('[data-test="ms-interval"]', '')
    await page.locator('[data-test="ms-interval"]').dispatchEvent('change')
    await page.click('[data-test="ms-sequence"]')
    await expect
      .poll(async () => (await shell.calls('start_sequence_send')).map((c) => c.args))
      .toEqual([{ channelId: 1, payloads: [[1], [0x68, 0x69]], intervalMs: 20, target: null }])
    await expect.poll(() => page.textContent('[data-test="ms-sequence"]')).toContain('停止')
    expect(await page.inputValue('[data-test="ms-interval"]')).toBe('20')
    // The send pane's loop button stops the same task.
    expect(await page.textContent('[data-test="tx-loop"]')).toContain('停止')
    await page.click('[data-test="tx-loop"]')
    await expect.poll(() => page.textContent('[data-test="ms-sequence"]')).toContain('轮发')
    expect(await shell.calls('stop_loop_send')).toHaveLength(1)
  })

  it('imports a file by the import rules, refuses a bad one keeping the old entries, and a good one clears the refusal', async () => {
    const shell = await openWith([{ ...udp(1, 'A'), multiSend: entries }], {
      services: { 'dialog.open': { ok: '/tmp/in.json' } },
      answers: { read_text_file: { ok: '{"text":"01"}' } },
    })
    const { page } = shell
    await page.click('[data-test="ms-import"]')
    await expect.poll(() => page.textContent('[data-test="toast"]')).toBe('条目文件无效: not an array')
    expect(await page.locator('[data-test="ms-row"]').count()).toBe(4)

    await shell.answer('read_text_file', {
      ok: '[{"text":"0A","enabled":0,"mode":"ASCII"},{"text":"x","enabled":false}]',
    })
    await page.click('[data-test="ms-import"]')
    await expect.poll(() => page.locator('[data-test="ms-row"]').count()).toBe(2)
    // The refusal's notice goes with the import that worked.
    expect(await page.locator('[data-test="toast"]').count()).toBe(0)
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('debug-channels') ?? '[]')[0].multiSend)
    expect(stored).toEqual([
      { enabled: true, text: '0A', mode: 'hex', comment: '' },
      { enabled: false, text: 'x', mode: 'hex', comment: '' },
    ])
    expect(await page.textContent('[data-test="ms-toggle"]')).toContain('多条发送（2）')
  })

  it('exports the entries as the file text, and edits entries in place', async () => {
    const shell = await openWith([{ ...udp(1, 'A'), multiSend: entries.slice(0, 1) }], {
      services: { 'dialog.save': { ok: '/tmp/ms.json' } },
    })
    const { page } = shell
    await page.click('[data-test="ms-add"]')
    await page.fill('[data-test="ms-row"] >> nth=1 >> [data-test="ms-text"]', 'ab\\n')
    await page.locator('[data-test="ms-row"] >> nth=1 >> [data-test="ms-text"]').blur()
    await page.click('[data-test="ms-row"] >> nth=1 >> [data-test="ms-ascii"]')
    await page.click('[data-test="ms-export"]')
    await expect.poll(async () => (await shell.calls('write_text_file')).length).toBe(1)
    expect((await shell.calls('write_text_file'))[0].args.content).toBe(
      JSON.stringify(
        [
          { enabled: true, text: '01', mode: 'hex', comment: 'a' },
          { enabled: true, text: 'ab\\n', mode: 'ascii', comment: '' },
        ],
        null,
        2,
      ) + '\n',
    )
    const [save] = (await shell.serviceCalls()).filter((c) => c.name === 'dialog.save')
    expect(save.args).toEqual({
      defaultPath: 'multi-send.json',
      filters: [{ name: 'Multi-Send Entries', extensions: ['json'] }],
    })
    await page.click('[data-test="ms-row"] >> nth=0 >> [data-test="ms-remove"]')
    await expect.poll(() => page.locator('[data-test="ms-row"]').count()).toBe(1)
  })

  it('loads stored entries by the import rules, so a broken entry cannot break the panel', async () => {
    const shell = await openWith([
      { ...udp(1, 'A'), multiSend: [{ comment: 'no text' }, { text: '02', mode: 'x' }, 5] },
    ])
    await expect.poll(() => shell.page.locator('[data-test="ms-row"]').count()).toBe(1)
    expect(await shell.page.inputValue('[data-test="ms-text"]')).toBe('02')
  })
})

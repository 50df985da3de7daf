import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startHarness, type Harness } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

// The data-test of the focused element, and whether it sits inside the open dialog.
const focused = (page: Page) =>
  page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null
    return { test: active?.dataset.test ?? active?.tagName ?? '', inDialog: !!active?.closest('[role="dialog"]') }
  })

const opacity = (page: Page, selector: string, index = 0) =>
  page
    .locator(selector)
    .nth(index)
    .evaluate((element) => getComputedStyle(element).opacity)

const HUB = { 'debug-channels': '[{"id":3,"name":"hub","type":"tcp-server"}]' }

describe('the keyboard', () => {
  it('a dialog takes focus, keeps Tab inside, swallows Control+F, and Escape closes it back to the opener', async () => {
    const { page, calls } = await harness.open({ storage: HUB })
    await page.focus('[data-test="new-channel"]')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-test="channel-dialog"]')
    expect(await focused(page)).toEqual({ test: 'dlg-name', inDialog: true })

    const stops = await page.evaluate(
      () =>
        Array.from(document.querySelectorAll('[role="dialog"] button, [role="dialog"] input, [role="dialog"] select'))
          .length,
    )
    for (let i = 0; i < stops + 3; i++) {
      await page.keyboard.press('Tab')
      expect((await focused(page)).inDialog, `Tab ${i + 1}`).toBe(true)
    }
    // The close button in the header comes first, save in the footer last.
    await page.focus('[data-test="dialog-close"]')
    await page.keyboard.press('Shift+Tab')
    expect(await focused(page)).toEqual({ test: 'dlg-save', inDialog: true })
    await page.keyboard.press('Tab')
    expect(await focused(page)).toEqual({ test: 'dialog-close', inDialog: true })

    await page.keyboard.press('Control+f')
    expect(await focused(page)).toEqual({ test: 'dialog-close', inDialog: true })

    await page.focus('[data-test="dlg-name"]')
    await page.keyboard.type('draft')
    await page.keyboard.press('Escape')
    expect(await page.locator('[data-test="channel-dialog"]').count()).toBe(0)
    expect(await page.locator('[data-test="entity-card"]').count()).toBe(1)
    expect(await focused(page)).toEqual({ test: 'new-channel', inDialog: false })
    expect(await calls('open_channel')).toEqual([])
    // With the dialog gone, Control+F reaches the filter again.
    await page.keyboard.press('Control+f')
    expect(await focused(page)).toEqual({ test: 'filter-input', inDialog: false })
  })

  it("Tab reaches a card's edit and delete buttons, shown while focused, and Escape from edit returns there", async () => {
    const { page } = await harness.open({ storage: HUB })
    expect(await opacity(page, '[data-test="channel-edit"]')).toBe('0')
    await page.focus('[data-test="channel-toggle"]')
    await page.keyboard.press('Tab')
    expect(await focused(page)).toEqual({ test: 'channel-edit', inDialog: false })
    expect(await opacity(page, '[data-test="channel-edit"]')).toBe('1')
    await page.keyboard.press('Tab')
    expect(await focused(page)).toEqual({ test: 'channel-delete', inDialog: false })
    expect(await opacity(page, '[data-test="channel-delete"]')).toBe('1')

    await page.keyboard.press('Shift+Tab')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-test="channel-dialog"]')
    expect(await page.inputValue('[data-test="dlg-name"]')).toBe('hub')
    await page.keyboard.press('Escape')
    expect(await focused(page)).toEqual({ test: 'channel-edit', inDialog: false })
  })

  it("Tab reaches the client list's kick buttons, shown while focused; Enter kicks", async () => {
    const { page, emit, calls } = await harness.open({ storage: HUB })
    await emit('debug:peer', { channelId: 3, clientId: 1, addr: '127.0.0.1:4001', action: 'joined' })
    await emit('debug:peer', { channelId: 3, clientId: 2, addr: '127.0.0.1:4002', action: 'joined' })
    await page.mouse.move(0, 0)
    expect(await opacity(page, '[data-test="client-kick"]', 1)).toBe('0')
    await page.locator('[data-test="client-kick"]').first().focus()
    await page.keyboard.press('Tab')
    expect(await focused(page)).toEqual({ test: 'client-kick', inDialog: false })
    expect([
      await opacity(page, '[data-test="client-kick"]', 0),
      await opacity(page, '[data-test="client-kick"]', 1),
    ]).toEqual(['0', '1'])
    await page.keyboard.press('Enter')
    await expect
      .poll(() => calls('disconnect_client'))
      .toEqual([{ cmd: 'disconnect_client', args: { channelId: 3, clientId: 2 } }])
  })
})

import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startHarness, type Harness } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

describe('page frame in a browser', () => {
  it('starts in Chinese and dark with the document language zh-CN on empty storage', async () => {
    const { page } = await harness.open()
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.className])).toEqual([
      'zh-CN',
      'dark',
    ])
    expect(await page.textContent('[data-test="sidebar"] h2')).toBe('通道')
    expect(await page.getAttribute('[data-test="theme-toggle"]', 'title')).toBe('切换到浅色')
    await page.click('[data-test="app-info"]')
    expect(await page.textContent('[data-test="version"]')).toBe('0.1.9')
  })

  it('keeps the theme and the locale across a reload', async () => {
    const { page } = await harness.open()
    await page.click('[data-test="theme-toggle"]')
    await page.click('[data-test="locale-toggle"]')
    await page.reload()
    await page.waitForSelector('[data-test="sidebar"]')
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.className])).toEqual([
      'en',
      'light',
    ])
    expect(await page.textContent('[data-test="sidebar"] h2')).toBe('Channels')
    expect(await page.textContent('[data-test="locale-toggle"]')).toBe('中')
  })

  // A stored theme with white space made the start-up throw before the mount: a blank window.
  it('starts dark, with the whole page, whatever text the stored theme holds', async () => {
    for (const stored of ['dark ', 'x y', '\t', 'Light']) {
      const { page, context } = await harness.open({ storage: { 'nuvex-debug-theme': stored } })
      expect(await page.evaluate(() => document.documentElement.className), JSON.stringify(stored)).toBe('dark')
      expect(await page.getAttribute('[data-test="theme-toggle"]', 'title'), JSON.stringify(stored)).toBe('切换到浅色')
      await context.close()
    }
  })

  it('opens no context menu anywhere', async () => {
    const { page } = await harness.open()
    const prevented = await page.evaluate(() =>
      ['body', '[data-test="sidebar"]', 'header'].map((selector) => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
        document.querySelector(selector)!.dispatchEvent(event)
        return event.defaultPrevented
      }),
    )
    expect(prevented).toEqual([true, true, true])
  })

  it('a failed bridge start shows its text as a notice that clears after 8 s of page time', async () => {
    const { page } = await harness.open({ failListen: ['debug:peer'] })
    await page.clock.install()
    await page.clock.pauseAt(Date.now() + 1000)
    await page.reload()
    const toast = page.locator('[data-test="toast"]')
    await expect.poll(() => toast.textContent()).toBe('invalid event name: debug:peer')
    await page.clock.runFor(7999)
    expect(await toast.count()).toBe(1)
    await page.clock.runFor(1)
    await expect.poll(() => toast.count()).toBe(0)
  })

  it('the information popover shows the product and version rows and closes on an outside click', async () => {
    const { page } = await harness.open()
    const popover = page.locator('[data-test="app-info-popover"]')
    expect(await popover.count()).toBe(0)
    await page.click('[data-test="app-info"]')
    expect(await popover.innerText()).toContain('Version\n0.1.9')
    await page.click('[data-test="sidebar"]')
    expect(await popover.count()).toBe(0)
  })
})

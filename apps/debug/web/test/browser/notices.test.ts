import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { startHarness, type Harness } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

const HUB = { 'debug-channels': '[{"id":3,"name":"hub","type":"tcp-server"}]' }

// The visible controls the notice's box overlaps, by data-test (or tag).
const coveredControls = (page: Page) =>
  page.evaluate(() => {
    const notice = document.querySelector('[data-test="toast"]')!.getBoundingClientRect()
    const hit: string[] = []
    for (const control of document.querySelectorAll<HTMLElement>('button, input, select, textarea, summary')) {
      const box = control.getBoundingClientRect()
      if (box.width === 0 || box.height === 0) continue
      const overlaps =
        box.left < notice.right && notice.left < box.right && box.top < notice.bottom && notice.top < box.bottom
      if (overlaps) hit.push(control.dataset.test ?? control.tagName)
    }
    return { hit, inWindow: notice.top >= 0 && notice.bottom <= innerHeight && notice.width > 0 }
  })

describe('notices', () => {
  it.each([
    [960, 600],
    [1280, 800],
  ])('an error notice at %ix%i covers no control, the send text area included', async (width, height) => {
    const { page } = await harness.open({ storage: HUB })
    await page.setViewportSize({ width, height })
    await page.click('[data-test="new-channel"]')
    await page.click('[data-test="dlg-type-tcp-client"]')
    await page.fill('[data-test="dlg-tc-port"]', '0')
    await page.click('[data-test="dlg-save"]')
    await page.waitForSelector('[data-test="toast"]')
    await page.click('[data-test="dlg-cancel"]')
    expect(await coveredControls(page)).toEqual({ hit: [], inWindow: true })
  })

  it('a later successful create clears the error notice of a refused one', async () => {
    const { page } = await harness.open()
    await page.click('[data-test="new-channel"]')
    await page.click('[data-test="dlg-type-tcp-client"]')
    await page.fill('[data-test="dlg-tc-port"]', '0')
    await page.click('[data-test="dlg-save"]')
    await page.waitForSelector('[data-test="toast"]')
    await page.fill('[data-test="dlg-tc-port"]', '502')
    await page.click('[data-test="dlg-save"]')
    expect(await page.locator('[data-test="entity-card"]').count()).toBe(1)
    expect(await page.locator('[data-test="toast"]').count()).toBe(0)
  })

  it('the disabled send button loses its accent colour and reads as disabled', async () => {
    const { page } = await harness.open({ storage: HUB })
    const send = page.locator('[data-test="tx-send"]')
    expect(await send.isDisabled()).toBe(true)
    const look = (selector: string) =>
      page.locator(selector).evaluate((element) => {
        const style = getComputedStyle(element)
        return { color: style.color, border: style.borderTopColor, cursor: style.cursor, opacity: style.opacity }
      })
    const disabled = await look('[data-test="tx-send"]')
    const accent = await page.evaluate(() => {
      const probe = document.createElement('button')
      probe.className = 'btn btn-primary'
      document.body.append(probe)
      const colour = getComputedStyle(probe).color
      probe.remove()
      return colour
    })
    expect(disabled.color).not.toBe(accent)
    expect(disabled.border).not.toContain(accent.slice(4, -1))
    expect([disabled.cursor, Number(disabled.opacity) < 1]).toEqual(['not-allowed', true])
  })
})

// The update panel in the information popover, with the shell and backend faked.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startHarness, type Harness, type ShellPage } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

const LAST_CHECK = 'nuvex-update-nuvex-debug-last-check'
const file = {
  url: 'https://dl.example.test/r/nuvex-debug_0.2.0_amd64%20x.deb',
  md5: null,
  sha256: 'ab'.repeat(32),
  size: 200,
}
const available = {
  state: 'available',
  manifest: { version: '0.2.0', pubDate: null, note: 'Faster sends\n<b>not bold</b>', files: { linux: file } },
}

// A page whose last check was just now, so opening the popover starts no check of its own.
function openPage(answers: Record<string, { ok: unknown } | { err: string } | { hold: true }>) {
  return harness.open({ storage: { [LAST_CHECK]: String(Date.now()) }, answers })
}

const status = (shell: ShellPage) => shell.page.locator('[data-test="update-status"]').textContent()

describe('update panel in a browser', () => {
  it('goes from check to ready: note as text, progress, verified, reveal and the download page', async () => {
    const shell = await openPage({
      update_check: { ok: available },
      update_platform: { ok: 'linux' },
      update_download: { hold: true },
    })
    await shell.page.click('[data-test="app-info"]')
    expect(await status(shell)).toMatch(/^上次检查 \d\d:\d\d:\d\d,可再次检查$/)
    await shell.page.click('[data-test="update-check"]')
    await expect.poll(() => status(shell)).toBe('发现新版本 0.2.0')
    expect(await shell.page.locator('[data-test="toast"]').textContent()).toContain('发现新版本 0.2.0,可从菜单更新')
    const note = shell.page.locator('[data-test="update-note"]')
    expect(await note.innerText()).toBe('Faster sends\n<b>not bold</b>')
    expect(await note.locator('b').count()).toBe(0)

    await shell.page.click('[data-test="update-download"]')
    await expect.poll(() => status(shell)).toBe('下载中 0%')
    await shell.emit('update:progress', { downloaded: 50, total: 200 })
    await expect.poll(() => status(shell)).toBe('下载中 25%')
    const bar = shell.page.locator('[data-test="update-progress"]')
    expect(await bar.getAttribute('aria-valuenow')).toBe('25')
    expect(await bar.locator('.progress-fill').evaluate((el) => (el as HTMLElement).style.width)).toBe('25%')
    await shell.emit('update:progress', { downloaded: 200, total: 200 })
    await expect.poll(() => status(shell)).toBe('下载中 99%')
    expect((await shell.calls('update_download'))[0].args).toEqual({
      url: file.url,
      sha256: file.sha256,
      filename: 'nuvex-debug_0.2.0_amd64 x.deb',
      size: 200,
    })

    await shell.release('update_download', { ok: '/root/.cache/io.nuvex.debug/updates/nuvex-debug_0.2.0_amd64 x.deb' })
    await expect.poll(() => status(shell)).toBe('下载完成 · 校验通过')
    expect(await shell.page.locator('[data-test="update-apply"]').count()).toBe(0)
    expect(await shell.page.locator('[data-test="update-hint"]').textContent()).toContain('Linux 运行 .deb 安装')
    await shell.page.click('[data-test="update-reveal"]')
    await shell.page.click('[data-test="update-page"]')
    await expect.poll(() => shell.calls('update_open')).toHaveLength(1)
    expect((await shell.calls('update_reveal'))[0].args).toEqual({
      path: '/root/.cache/io.nuvex.debug/updates/nuvex-debug_0.2.0_amd64 x.deb',
    })
    expect((await shell.calls('update_open'))[0].args).toEqual({ url: 'https://updates.nuvex.io/software/nuvex-debug' })
    expect(await status(shell)).toBe('下载完成 · 校验通过')
  })

  it('a popover closed and opened again during a download starts idle and may download again', async () => {
    const shell = await openPage({
      update_check: { ok: available },
      update_platform: { ok: 'linux' },
      update_download: { hold: true },
    })
    await shell.page.click('[data-test="app-info"]')
    await shell.page.click('[data-test="update-check"]')
    await shell.page.click('[data-test="update-download"]')
    await expect.poll(() => status(shell)).toBe('下载中 0%')
    await shell.page.click('[data-test="sidebar"]')
    expect(await shell.page.locator('[data-test="update-panel"]').count()).toBe(0)
    // The first panel's listener went with it.
    expect(
      await shell.page.evaluate(() =>
        (window as unknown as { __fake: { listenerCount(e: string): number } }).__fake.listenerCount('update:progress'),
      ),
    ).toBe(0)

    await shell.page.click('[data-test="app-info"]')
    expect(await status(shell)).toMatch(/^上次检查 /)
    await shell.page.click('[data-test="update-check"]')
    await shell.page.click('[data-test="update-download"]')
    await expect.poll(() => shell.calls('update_download')).toHaveLength(2)
    await shell.release('update_download', { ok: '/cache/a.deb' })
    await shell.release('update_download', { ok: '/cache/a.deb' })
    await expect.poll(() => status(shell)).toBe('下载完成 · 校验通过')
  })

  it('a silent check after more than a day finds a release and tells so; a failed manual check offers retry', async () => {
    const seeded = Date.now() - 86_400_001
    const shell = await harness.open({
      storage: { [LAST_CHECK]: String(seeded) },
      answers: { update_check: { ok: available }, update_platform: { ok: 'linux' } },
    })
    await shell.page.click('[data-test="app-info"]')
    await expect.poll(() => status(shell)).toBe('发现新版本 0.2.0')
    expect(await shell.calls('update_check')).toHaveLength(1)
    const stored = Number(await shell.page.evaluate((key) => localStorage.getItem(key), LAST_CHECK))
    expect(stored).toBeGreaterThan(seeded)

    await shell.page.click('[data-test="sidebar"]')
    await shell.answer('update_check', { ok: { state: 'invalid', reason: '网络失败: could not resolve host' } })
    await shell.page.click('[data-test="app-info"]')
    await shell.page.click('[data-test="update-check"]')
    await expect.poll(() => status(shell)).toBe('网络失败: could not resolve host')
    expect(await shell.page.getAttribute('[data-test="update-status"]', 'title')).toBe(
      '网络失败: could not resolve host',
    )
    await shell.answer('update_check', { ok: { state: 'latest' } })
    await shell.page.click('[data-test="update-retry"]')
    await expect.poll(() => status(shell)).toMatch(/^已是最新版本 · 0\.1\.9 \(\d\d:\d\d:\d\d\)$/)
  })

  // Where a notice box sits: its bottom edge and horizontal centre, in window pixels.
  async function noticePlace(shell: ShellPage, text: string) {
    const toast = shell.page.locator('[data-test="toast"]', { hasText: text })
    await expect.poll(() => toast.count(), { message: text }).toBe(1)
    const box = (await toast.boundingBox())!
    return { bottom: Math.round(box.y + box.height), centre: Math.round(box.x + box.width / 2) }
  }

  it('every notice of the panel is shown where the page shows its error notices', async () => {
    const failed = await harness.open({ failListen: ['debug:peer'] })
    const errorPlace = await noticePlace(failed, 'invalid event name: debug:peer')
    // The page's own notice: centred, and wholly inside the 1280 x 800 window.
    expect(errorPlace.centre).toBe(640)
    expect(errorPlace.bottom).toBeGreaterThan(0)
    expect(errorPlace.bottom).toBeLessThanOrEqual(800)

    const cases: [unknown, string][] = [
      [{ state: 'latest' }, '已是最新版本 0.1.9'],
      [{ state: 'no_release' }, '暂无可用发布'],
      [available, '发现新版本 0.2.0,可从菜单更新'],
    ]
    for (const [answer, text] of cases) {
      const shell = await openPage({ update_check: { ok: answer }, update_platform: { ok: 'linux' } })
      await shell.page.click('[data-test="app-info"]')
      await shell.page.click('[data-test="update-check"]')
      expect(await noticePlace(shell, text), text).toEqual(errorPlace)
    }
  })
})

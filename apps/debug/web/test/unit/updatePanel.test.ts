// The update panel's behaviour against a scripted bridge, with fake timers for the clock.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { effectScope } from 'vue'
import { useUpdatePanel } from '../../src/composables/useUpdatePanel'
import type { TextKey } from '../../src/i18n/texts'
import { translate, type TextParams } from '../../src/i18n/translate'
import {
  CHECK_INTERVAL_MS,
  NOTICE_MS,
  downloadName,
  fileNameOf,
  isCheckDue,
  lastCheckKey,
  parseLastCheck,
  progressPercent,
  type UpdatePanelProps,
} from '../../src/lib/updatePanel'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

type Handler = (args: Record<string, unknown>) => unknown

const KEY = lastCheckKey('nuvex-debug')
const NOW = Date.UTC(2026, 5, 1, 12, 0, 0)
const consoleWarn = console.warn
const zh = (key: TextKey, params?: TextParams) => translate('zh', key, params)

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  vi.useFakeTimers({ now: NOW })
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeBridge()
})

const manifest = (files: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  state: 'available',
  manifest: { version: '0.2.0', pubDate: null, note: 'Line one\n<b>two</b>', files, ...extra },
})
const linuxFile = {
  url: 'https://example.test/rel/nuvex%20debug_0.2.0.deb',
  md5: null,
  sha256: 'ab'.repeat(32),
  size: 10,
}

// A scripted shell: each command answers from its handler (a throw or rejection fails it); the
// version service from handlers['app.version'] when given; every call and listener is recorded.
function makeFake(handlers: Record<string, Handler>, stored: Record<string, string> = {}) {
  localStorage.clear()
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value)
  const calls: [string, Record<string, unknown> | undefined][] = []
  const listeners: { event: string; handler: (p: unknown) => void; removed: boolean }[] = []
  const warnings: unknown[][] = []
  installFakeBridge({
    invoke: async (cmd, args) => {
      calls.push([cmd, args as Record<string, unknown>])
      const handler = handlers[cmd]
      if (!handler) throw `no fake for ${cmd}`
      return handler((args ?? {}) as Record<string, unknown>)
    },
    service: async (name) => {
      if (name === 'window.close') return void calls.push(['window.close', undefined])
      if (name !== 'app.version') throw `no fake for ${name}`
      return handlers['app.version'] ? handlers['app.version']({}) : '0.1.9'
    },
    listen: (event, handler) => {
      const entry = { event, handler, removed: false }
      listeners.push(entry)
      return () => (entry.removed = true)
    },
  })
  vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => {
    if (args[0] === '[update]') warnings.push(args)
    else consoleWarn(...args)
  })
  const emit = (event: string, payload: unknown) =>
    listeners.filter((l) => l.event === event && !l.removed).forEach((l) => l.handler(payload))
  return { calls, listeners, warnings, emit }
}

// One panel in a scope of its own; dispose() ends it as the component's unmounting would.
function panelOf(props: UpdatePanelProps = { product: 'nuvex-debug' }) {
  const scope = effectScope()
  const panel = scope.run(() => useUpdatePanel(props))!
  return { ...panel, dispose: () => scope.stop() }
}

const commands = (fake: ReturnType<typeof makeFake>) => fake.calls.map(([cmd]) => cmd)

describe('helpers', () => {
  it('reads the stored last check and decides when a silent check is due (strictly after 24 h)', () => {
    const cases: [string | null, number, boolean][] = [
      [null, NOW, true],
      [String(NOW - CHECK_INTERVAL_MS), NOW, false],
      [String(NOW - CHECK_INTERVAL_MS - 1), NOW, true],
      [String(NOW), NOW, false],
      ['soon', NOW, false],
      ['-5', NOW, false],
      ['', NOW, false],
    ]
    for (const [stored, now, due] of cases) expect(isCheckDue(now, parseLastCheck(stored)), String(stored)).toBe(due)
  })

  it('takes the file name from the URL and falls back to product-version', () => {
    const cases: [string, string][] = [
      ['https://h/a/b/nuvex-debug_0.2.0_amd64.deb', 'nuvex-debug_0.2.0_amd64.deb'],
      ['https://h/a/%E7%89%88%20%231.deb', '版 #1.deb'],
      ['https://h/a/', ''],
      ['', ''],
    ]
    for (const [url, name] of cases) expect(fileNameOf(url), url).toBe(name)
    expect(() => fileNameOf('https://h/a/%E0%A4%A.deb')).toThrow(URIError)
    expect(downloadName('', 'nuvex-debug', '0.2.0')).toBe('nuvex-debug-0.2.0')
    expect(downloadName('x.deb', 'nuvex-debug', '0.2.0')).toBe('x.deb')
  })

  it('moves the percent only with a known total, never past 99', () => {
    const cases: [number, number, number, number][] = [
      [0, 50, 200, 25],
      [0, 57, 100, 57],
      [0, 29, 100, 29],
      [25, 0, 0, 25],
      [25, 1000, 1000, 99],
      [40, 999, 1000, 99],
      [10, 5, Number.NaN, 10],
    ]
    for (const [current, downloaded, total, expected] of cases) {
      expect(progressPercent(current, downloaded, total), `${downloaded}/${total}`).toBe(expected)
    }
  })
})

describe('checking', () => {
  it('starts a silent check on creation only when more than 24 h have passed', async () => {
    const cases: [string | undefined, boolean][] = [
      [undefined, true],
      [String(NOW - CHECK_INTERVAL_MS), false],
      [String(NOW - CHECK_INTERVAL_MS - 1), true],
      ['not a number', false],
    ]
    for (const [stored, checks] of cases) {
      const fake = makeFake(
        { update_check: () => ({ state: 'latest' }) },
        stored === undefined ? {} : { [KEY]: stored },
      )
      const panel = panelOf()
      await panel.start()
      expect(commands(fake).includes('update_check'), String(stored)).toBe(checks)
      expect(panel.view.state).toBe(checks ? 'latest' : 'idle')
    }
  })

  it('sends product, channel and current version, and stores the time of the answer', async () => {
    const fake = makeFake({ update_check: () => ({ state: 'latest' }), 'app.version': () => '0.1.9' })
    const panel = panelOf()
    await panel.check()
    expect(fake.calls).toEqual([['update_check', { product: 'nuvex-debug', channel: 'stable', current: '0.1.9' }]])
    expect(localStorage.getItem(KEY)).toBe(String(NOW))
    expect(panel.view.lastCheck).toBe(NOW)
    expect(panel.view.checkTimeText).toMatch(/^\d\d:\d\d:\d\d$/)
  })

  it('a failed version query sends 0.0.0', async () => {
    const fake = makeFake({
      update_check: () => ({ state: 'latest' }),
      'app.version': () => {
        throw 'no shell'
      },
    })
    const panel = panelOf()
    await panel.check()
    expect(fake.calls[0][1]?.current).toBe('0.0.0')
    expect(panel.view.currentVersion).toBe('0.0.0')
  })

  // Per outcome: the state and notice of a manual check and of a silent one.
  it('silent and manual checks per outcome', async () => {
    const cases: {
      name: string
      handlers: Record<string, Handler>
      manual: [string, string | null]
      silent: [string, string | null]
      stored: boolean
    }[] = [
      {
        name: 'latest',
        handlers: { update_check: () => ({ state: 'latest' }) },
        manual: ['latest', `ok ${zh('upd.latestToast', { v: '0.1.9' })}`],
        silent: ['latest', null],
        stored: true,
      },
      {
        name: 'no release',
        handlers: { update_check: () => ({ state: 'no_release' }) },
        manual: ['none', `ok ${zh('upd.none')}`],
        silent: ['none', null],
        stored: true,
      },
      {
        name: 'available',
        handlers: { update_check: () => manifest({ linux: linuxFile }), update_platform: () => 'linux' },
        manual: ['available', `warn ${zh('upd.foundToast', { v: '0.2.0' })}`],
        silent: ['available', `warn ${zh('upd.foundToast', { v: '0.2.0' })}`],
        stored: true,
      },
      {
        name: 'invalid with a reason',
        handlers: { update_check: () => ({ state: 'invalid', reason: '网络失败: offline' }) },
        manual: ['failed', null],
        silent: ['idle', null],
        stored: true,
      },
      {
        name: 'a rejected check',
        handlers: {
          update_check: () => {
            throw 'Command update_check failed'
          },
        },
        manual: ['failed', null],
        silent: ['idle', null],
        stored: false,
      },
      {
        name: 'a rejected platform query',
        handlers: {
          update_check: () => manifest({ linux: linuxFile }),
          update_platform: () => {
            throw 'no platform'
          },
        },
        manual: ['failed', null],
        silent: ['idle', null],
        stored: true,
      },
      {
        name: 'a file URL that cannot be decoded',
        handlers: {
          update_check: () => manifest({ linux: { ...linuxFile, url: 'https://h/%zz.deb' } }),
          update_platform: () => 'linux',
        },
        manual: ['failed', null],
        silent: ['idle', null],
        stored: true,
      },
    ]
    for (const c of cases) {
      for (const silent of [false, true]) {
        const fake = makeFake(c.handlers)
        const panel = panelOf()
        await panel.check(silent)
        const notice = panel.view.notice ? `${panel.view.notice.tone} ${panel.view.notice.text}` : null
        expect([panel.view.state, notice], `${c.name}, ${silent ? 'silent' : 'manual'}`).toEqual(
          silent ? c.silent : c.manual,
        )
        expect(localStorage.getItem(KEY) !== null, c.name).toBe(c.stored)
        const failed = c.manual[0] === 'failed'
        expect(fake.warnings.length > 0, c.name).toBe(failed)
        if (failed) expect(panel.view.errorText, c.name).not.toBe('')
      }
    }
  })

  it('an invalid answer without a reason fails with "invalid"', async () => {
    const fake = makeFake({ update_check: () => ({ state: 'invalid' }) })
    const panel = panelOf()
    await panel.check()
    expect([panel.view.state, panel.view.errorText]).toEqual(['failed', 'invalid'])
    expect(fake.warnings).toEqual([['[update]', 'invalid']])
  })

  it('takes the note, the file of this platform and its decoded name', async () => {
    makeFake({
      update_check: () => manifest({ mac: { url: 'https://h/mac.zip', sha256: 'cd' }, linux: linuxFile }),
      update_platform: () => 'linux',
    })
    const panel = panelOf()
    await panel.check()
    const { note, fileUrl, fileDigest, fileName, platform, newVersion } = panel.view
    expect({ note, fileUrl, fileDigest, fileName, platform, newVersion }).toEqual({
      note: 'Line one\n<b>two</b>',
      fileUrl: linuxFile.url,
      fileDigest: linuxFile.sha256,
      fileName: 'nuvex debug_0.2.0.deb',
      platform: 'linux',
      newVersion: '0.2.0',
    })
    expect(panel.canApply.value).toBe(false)
  })

  it('no file for the platform leaves the URL empty, and download does nothing', async () => {
    const fake = makeFake({
      update_check: () => manifest({ mac: { url: 'https://h/mac.zip', sha256: 'cd' } }),
      update_platform: () => 'linux',
    })
    const panel = panelOf()
    await panel.check()
    expect([panel.view.state, panel.view.fileUrl, panel.view.fileName]).toEqual(['available', '', ''])
    await panel.download()
    expect(commands(fake)).toEqual(['update_check', 'update_platform'])
    expect(panel.view.state).toBe('available')
  })

  it('refuses a check while one or a download runs', async () => {
    let answer: (value: unknown) => void = () => {}
    const fake = makeFake({ update_check: () => new Promise((resolve) => (answer = resolve)) })
    const panel = panelOf()
    const first = panel.check()
    await Promise.resolve()
    await panel.check()
    answer({ state: 'latest' })
    await first
    expect(commands(fake)).toEqual(['update_check'])
  })
})

describe('downloading', () => {
  async function available(handlers: Record<string, Handler>, file: Record<string, unknown> = linuxFile) {
    const fake = makeFake({
      update_check: () => manifest({ linux: file }),
      update_platform: () => 'linux',
      ...handlers,
    })
    const panel = panelOf()
    await panel.check()
    return { fake, panel }
  }

  it('a file without sha256 fails at once with upd.noChecksum and calls nothing', async () => {
    const { fake, panel } = await available({}, { url: linuxFile.url, sha256: null })
    await panel.download()
    expect([panel.view.state, panel.view.errorText]).toEqual(['failed', zh('upd.noChecksum')])
    expect(commands(fake)).toEqual(['update_check', 'update_platform'])
    expect(fake.listeners).toEqual([])
  })

  it('sends url, digest and name; a URL ending in "/" sends product-version', async () => {
    const cases: [string, string][] = [
      [linuxFile.url, 'nuvex debug_0.2.0.deb'],
      ['https://h/rel/', 'nuvex-debug-0.2.0'],
    ]
    for (const [url, filename] of cases) {
      const { fake, panel } = await available({ update_download: () => '/cache/x' }, { ...linuxFile, url })
      await panel.download()
      expect(fake.calls.at(-1), url).toEqual(['update_download', { url, sha256: linuxFile.sha256, filename, size: 10 }])
      expect([panel.view.state, panel.view.percent, panel.view.path]).toEqual(['ready', 100, '/cache/x'])
    }
  })

  it('sends the manifest size only when it is a whole number of bytes', async () => {
    const cases: [unknown, number | null][] = [
      [0, 0],
      [2 ** 40, 2 ** 40],
      [undefined, null],
      [null, null],
      [-1, null],
      [1.5, null],
      ['10', null],
      [2 ** 64, null],
    ]
    for (const [size, sent] of cases) {
      const { fake, panel } = await available({ update_download: () => '/cache/x' }, { ...linuxFile, size })
      await panel.download()
      expect(fake.calls.at(-1)?.[1], String(size)).toMatchObject({ size: sent })
    }
  })

  it('progress moves the percent up to 99; 100 only with the answer; a total of 0 changes nothing', async () => {
    let finish: (value: unknown) => void = () => {}
    const { fake, panel } = await available({ update_download: () => new Promise((resolve) => (finish = resolve)) })
    const running = panel.download()
    await flushPromises()
    expect(panel.view.state).toBe('downloading')
    const seen: number[] = []
    for (const [downloaded, total] of [
      [10, 100],
      [10, 0],
      [57, 100],
      [100, 100],
      [120, 100],
    ]) {
      fake.emit('update:progress', { downloaded, total })
      seen.push(panel.view.percent)
    }
    expect(seen).toEqual([10, 10, 57, 99, 99])
    finish('/cache/nuvex.deb')
    await running
    expect([panel.view.state, panel.view.percent]).toEqual(['ready', 100])
  })

  it('a failed download ends failed with its text; retry starts a check, not a download', async () => {
    const { fake, panel } = await available({
      update_download: () => {
        throw 'sha256 mismatch'
      },
    })
    await panel.download()
    expect([panel.view.state, panel.view.errorText]).toEqual(['failed', 'sha256 mismatch'])
    await panel.check()
    expect(commands(fake).slice(-3)).toEqual(['update_download', 'update_check', 'update_platform'])
  })

  it('a second download replaces the progress listener', async () => {
    const { fake, panel } = await available({ update_download: () => '/cache/x' })
    await panel.download()
    await panel.download()
    expect(fake.listeners.map((l) => l.removed)).toEqual([true, false])
  })

  it('ready offers reveal and the download page; apply is refused unless the platform is win64', async () => {
    const { fake, panel } = await available({
      update_download: () => '/cache/x',
      update_reveal: () => null,
      update_open: () => null,
    })
    await panel.download()
    await panel.reveal()
    await panel.openPage()
    expect(fake.calls.slice(-2)).toEqual([
      ['update_reveal', { path: '/cache/x' }],
      ['update_open', { url: 'https://updates.nuvex.io/software/nuvex-debug' }],
    ])
    expect([panel.view.state, panel.canApply.value]).toEqual(['ready', false])
  })

  it('open, reveal and apply failures end failed with their text', async () => {
    const reject = (text: string) => () => {
      throw text
    }
    for (const action of ['openPage', 'reveal', 'apply'] as const) {
      const { panel } = await available({
        update_download: () => '/cache/x',
        update_open: reject('非法链接: x'),
        update_reveal: reject('打开目录失败: x'),
        update_apply: reject('一键更新目前仅 Windows 免安装版'),
      })
      await panel.download()
      await panel[action]()
      expect(panel.view.state, action).toBe('failed')
      expect(panel.view.errorText, action).not.toBe('')
    }
  })

  it('apply on win64 closes the window after the answer', async () => {
    const fake = makeFake({
      update_check: () => manifest({ win64: linuxFile }),
      update_platform: () => 'win64',
      update_download: () => 'C:\\x.exe',
      update_apply: () => null,
    })
    const panel = panelOf()
    await panel.check()
    await panel.download()
    expect(panel.canApply.value).toBe(true)
    await panel.apply()
    expect(fake.calls.slice(-2)).toEqual([
      ['update_apply', { newPath: 'C:\\x.exe' }],
      ['window.close', undefined],
    ])
  })

  it('the site base and channel props reach the calls', async () => {
    const fake = makeFake({ update_check: () => ({ state: 'latest' }), update_open: () => null })
    const panel = panelOf({ product: 'p', channel: 'beta', siteBase: 'http://127.0.0.1:9' })
    await panel.check()
    await panel.openPage()
    expect(fake.calls).toEqual([
      ['update_check', { product: 'p', channel: 'beta', current: '0.1.9' }],
      ['update_open', { url: 'http://127.0.0.1:9/software/p' }],
    ])
  })
})

describe('notices and the panel’s end', () => {
  it('a new notice replaces the old and restarts the 6 s clock', async () => {
    makeFake({ update_check: () => ({ state: 'latest' }) })
    const panel = panelOf()
    panel.notify('first', 'ok')
    vi.advanceTimersByTime(NOTICE_MS - 1000)
    panel.notify('second', 'warn')
    vi.advanceTimersByTime(NOTICE_MS - 1)
    expect(panel.view.notice).toEqual({ text: 'second', tone: 'warn' })
    vi.advanceTimersByTime(1)
    expect(panel.view.notice).toBeNull()
  })

  it('dispose removes the listener and the notice timer; late answers change nothing', async () => {
    let finish: (value: unknown) => void = () => {}
    const fake = makeFake({
      update_check: () => manifest({ linux: linuxFile }),
      update_platform: () => 'linux',
      update_download: () => new Promise((resolve) => (finish = resolve)),
    })
    const panel = panelOf()
    await panel.check()
    const running = panel.download()
    await flushPromises()
    panel.dispose()
    expect(fake.listeners.every((l) => l.removed)).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
    finish('/cache/x')
    await running
    expect(panel.view.state).toBe('downloading')

    // A new opening of the popover during that download starts afresh, and may download again.
    const again = panelOf()
    expect([again.view.state, again.view.percent, again.view.path]).toEqual(['idle', 0, ''])
    expect(again.view.lastCheck).toBe(NOW)
  })
})

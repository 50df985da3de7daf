// The main column in the smallest window the shell allows (960 x 600), in chromium.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { ChannelType } from '../../src/lib/channelRecord'
import { startHarness, type Harness, type ShellPage } from './support/harness'

let harness: Harness
beforeAll(async () => {
  harness = await startHarness()
})
afterAll(() => harness?.close())

const SMALLEST = { width: 960, height: 600 }

/** Every control of the send pane and the multi-send head, and the progress row's parts. */
const SEND_CONTROLS =
  '[data-test="tx-pane"] :is(button, input, select, textarea, [data-test^="file-progress"]), ' +
  '[data-test="multi-send"] header :is(button, input)'

type Locale = 'zh' | 'en'

/** A channel of `type`, open, selected, with a file send running (and, for a server, more clients than fit). */
async function busyChannel(type: ChannelType, locale: Locale, viewport = SMALLEST): Promise<ShellPage> {
  const shell = await harness.open({
    viewport,
    storage: {
      'debug-channels': JSON.stringify([{ id: 1, name: 'Small', type }]),
      'nuvex-debug-locale': locale,
    },
  })
  await shell.emit('debug:state', { channelId: 1, state: 'open' })
  if (type === 'tcp-server') {
    for (let client = 1; client <= 12; client++) {
      const addr = `127.0.0.1:${40000 + client}`
      await shell.emit('debug:peer', { channelId: 1, clientId: client, addr, action: 'joined' })
    }
  }
  await shell.emit('debug:progress', { channelId: 1, sentBytes: 512, totalBytes: 1024, status: 'running' })
  await shell.page.waitForSelector('[data-test="file-cancel"]')
  return shell
}

/** The send controls that do not lie wholly inside the window, with their boxes. */
function controlsOutside(shell: ShellPage) {
  return shell.page.$$eval(SEND_CONTROLS, (elements) =>
    elements
      .map((el) => ({ name: el.getAttribute('data-test') ?? el.tagName, box: el.getBoundingClientRect() }))
      .filter(
        ({ box }) =>
          box.width === 0 || box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth,
      )
      .map(
        ({ name, box }) =>
          `${name} at ${Math.round(box.left)},${Math.round(box.top)} to ${Math.round(box.right)},${Math.round(box.bottom)}`,
      ),
  )
}

/** The heights of the main column's panes, by data-test. */
const paneHeights = (shell: ShellPage) =>
  shell.page.$$eval('main > *', (panes) =>
    Object.fromEntries(panes.map((pane) => [pane.getAttribute('data-test'), pane.getBoundingClientRect().height])),
  )

describe('the smallest window', () => {
  const LINE_HEIGHT = 18 // px, a line of the traffic view

  it.each<[ChannelType, Locale]>([
    ['serial', 'zh'],
    ['tcp-client', 'zh'],
    ['tcp-server', 'zh'],
    ['udp', 'zh'],
    ['tcp-server', 'en'],
    ['udp', 'en'],
  ])(
    'with a %s channel (%s), every send control is in view and the main column does not scroll',
    async (type, locale) => {
      const shell = await busyChannel(type, locale)
      expect(await controlsOutside(shell)).toEqual([])
      const main = await shell.page.$eval('main', (el) => ({ scroll: el.scrollHeight, client: el.clientHeight }))
      expect(main.scroll).toBeLessThanOrEqual(main.client)
      expect(await shell.page.$eval('[data-test="rx-lines"]', (el) => el.clientHeight)).toBeGreaterThanOrEqual(
        3 * LINE_HEIGHT,
      )
    },
  )

  it('a lower window takes its height from the traffic view alone', async () => {
    const taller = await paneHeights(await busyChannel('tcp-server', 'zh', { width: 960, height: 700 }))
    const smallest = await paneHeights(await busyChannel('tcp-server', 'zh'))
    const { 'rx-pane': rxTaller, ...othersTaller } = taller
    const { 'rx-pane': rxSmallest, ...othersSmallest } = smallest
    expect(othersSmallest).toEqual(othersTaller)
    expect(rxTaller - rxSmallest).toBeCloseTo(100, 0)
  })

  it('every number field shows its largest allowed value uncut', async () => {
    const { page } = await busyChannel('tcp-server', 'en')
    const fields = page.locator('input[type="number"]')
    expect(await fields.count()).toBe(4)
    const cut = await fields.evaluateAll((inputs) =>
      (inputs as HTMLInputElement[])
        .map((input) => {
          input.value = input.max
          return { name: input.dataset.test, max: input.max, over: input.scrollWidth - input.clientWidth }
        })
        .filter(({ max, over }) => max === '' || over > 0),
    )
    expect(cut).toEqual([])
  })
})

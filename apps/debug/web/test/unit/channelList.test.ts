// The channel list keeps what its filter and its card heights read at hand, made from the plain
// records; these cases change a record every way the store can and check the list follows.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import AppSidebar from '../../src/components/channels/AppSidebar.vue'
import { CHANNELS_KEY } from '../../src/lib/channelStorage'
import { useChannelsStore } from '../../src/stores/channels'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

let pinia: Pinia
beforeEach(() => {
  localStorage.clear()
  installFakeBridge()
  pinia = createPinia()
  setActivePinia(pinia)
})
afterEach(() => {
  removeFakeBridge()
  document.body.replaceChildren()
})

async function listOf(stored: unknown[]) {
  localStorage.setItem(CHANNELS_KEY, JSON.stringify(stored))
  const wrapper = mount(AppSidebar, { global: { plugins: [pinia] }, attachTo: document.body })
  const names = () => wrapper.findAll('[data-test="channel-name"]').map((name) => name.text())
  const filter = async (text: string, status = 'all') => {
    await wrapper.get('[data-test="filter-input"]').setValue(text)
    await wrapper.get(`[data-test="filter-status-${status}"]`).trigger('click')
  }
  return { wrapper, names, filter, channels: useChannelsStore(pinia) }
}

describe('the channel list follows every change of a record', () => {
  const stored = [
    { id: 1, name: 'alpha', type: 'udp' },
    { id: 2, name: 'beta', type: 'tcp-client' },
  ]
  it.each([
    [
      'an edited name',
      (c: ReturnType<typeof useChannelsStore>) => c.update(1, { name: 'gamma' }),
      'gamma',
      'all',
      ['gamma'],
    ],
    [
      'an edited type',
      (c: ReturnType<typeof useChannelsStore>) => c.update(2, { type: 'serial' }),
      'serial',
      'all',
      ['beta'],
    ],
    [
      'an edited address',
      (c: ReturnType<typeof useChannelsStore>) => c.update(1, { udp: { host: '10.9.8.7' } }),
      '10.9.8',
      'all',
      ['alpha'],
    ],
    [
      'a new channel',
      (c: ReturnType<typeof useChannelsStore>) => void c.create({ name: 'delta' }),
      'delta',
      'all',
      ['delta'],
    ],
    ['a removed channel', (c: ReturnType<typeof useChannelsStore>) => void c.remove(1), '', 'all', ['beta']],
    [
      'a replaced list',
      (c: ReturnType<typeof useChannelsStore>) => void c.replaceAll([{ id: 5, name: 'eps' }]),
      'eps',
      'all',
      ['eps'],
    ],
    [
      'a state',
      (c: ReturnType<typeof useChannelsStore>) => c.applyState({ channelId: 2, state: 'open' }),
      '',
      'open',
      ['beta'],
    ],
  ])('%s', async (_, change, text, status, expected) => {
    const { names, filter, channels } = await listOf(stored)
    // The filter has read the records' fields and states once before the change.
    await filter('a', 'closed')
    expect(names()).toEqual(['alpha', 'beta'])
    change(channels)
    await flushPromises()
    await filter(text, status)
    expect(names()).toEqual(expected)
  })

  it('a card that shows an error line grows by it, drawn or not, and the whole list with it', async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ id: i + 1, name: `c${i + 1}` }))
    const { wrapper, channels } = await listOf(many)
    const px = (style: string, name: string) => parseFloat(new RegExp(`${name}: ([\\d.]+)px`).exec(style)![1])
    const heightOf = (id: number) => px(wrapper.get(`[data-channel-id="${id}"]`).attributes('style')!, 'height')
    // The space above and below the drawn cards and the drawn cards with their gaps.
    const listHeight = () => {
      const frame = wrapper.get('[data-test="channel-cards"]').attributes('style')!
      const cards = wrapper.findAll('[data-test="entity-card"]').map((card) => card.attributes('style')!)
      const drawn = cards.reduce((sum, style) => sum + px(style, 'height') + px(style, 'margin-bottom'), 0)
      return px(frame, 'padding-top') + drawn + px(frame, 'padding-bottom')
    }
    const [plainCard, plainList] = [heightOf(1), listHeight()]
    expect(wrapper.findAll('[data-test="entity-card"]').length).toBeLessThan(many.length)
    channels.applyState({ channelId: 1, state: 'error', message: 'refused' })
    await flushPromises()
    expect(wrapper.findAll('[data-test="channel-error"]')).toHaveLength(1)
    const grown = heightOf(1) - plainCard
    expect(grown).toBeGreaterThan(0)
    expect(listHeight()).toBe(plainList + grown)
    // A card far below the view, not drawn, grows the space below the drawn ones.
    channels.applyState({ channelId: 40, state: 'error', message: 'refused' })
    await flushPromises()
    expect(listHeight()).toBe(plainList + 2 * grown)
    channels.applyState({ channelId: 1, state: 'closed' })
    channels.applyState({ channelId: 40, state: 'closed' })
    await flushPromises()
    expect([heightOf(1), listHeight()]).toEqual([plainCard, plainList])
  })
})

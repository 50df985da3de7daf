// The traffic pane's paused copy: the store holds the bytes of a kept list until the pane lets
// it go, so every way the copy ends must let it go, once.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import RxPane from '../../src/components/traffic/RxPane.vue'
import { CHANNELS_KEY } from '../../src/lib/channelStorage'
import { useChannelsStore } from '../../src/stores/channels'
import { useTerminalStore } from '../../src/stores/terminal'

beforeEach(() => localStorage.clear())
afterEach(() => {
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

type Pane = VueWrapper<InstanceType<typeof RxPane>>

describe('traffic pane: the paused copy', () => {
  it.each<[string, (pane: Pane, other: unknown) => Promise<unknown> | void]>([
    ['resumed', (pane) => pane.get('[data-test="rx-pause"]').trigger('click')],
    ['another channel is shown', (pane, other) => pane.setProps({ channel: other as never })],
    ['cleared', (pane) => pane.get('[data-test="rx-clear"]').trigger('click')],
    ['unmounted', (pane) => pane.unmount()],
  ])('is let go once when %s', async (_, end) => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":1,"name":"a","type":"udp"},{"id":2,"name":"b","type":"udp"}]')
    const pinia = createPinia()
    setActivePinia(pinia)
    const channels = useChannelsStore()
    const terminal = useTerminalStore()
    terminal.appendRxBatch({ channelId: 1, frames: [{ atMs: 1, peer: null, bytes: [1] }] })
    await flushPromises()
    const letGo = vi.fn()
    const keep = vi.spyOn(terminal, 'keepList').mockImplementation((id) => ({ list: terminal.messagesOf(id), letGo }))
    const pane: Pane = mount(RxPane, { props: { channel: channels.getById(1)! }, global: { plugins: [pinia] } })
    await pane.get('[data-test="rx-pause"]').trigger('click')
    await flushPromises()
    expect([keep.mock.calls.length, letGo.mock.calls.length]).toEqual([1, 0])
    await end(pane, channels.getById(2))
    await flushPromises()
    expect(letGo).toHaveBeenCalledTimes(1)
    if (pane.exists()) pane.unmount()
    expect(letGo).toHaveBeenCalledTimes(1)
  })
})

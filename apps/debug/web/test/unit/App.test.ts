import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import App from '../../src/App.vue'
import { CHANNELS_KEY } from '../../src/lib/channelStorage'
import { disposeBridge } from '../../src/shell/eventBridge'
import { useChannelsStore } from '../../src/stores/channels'
import { useUiStore } from '../../src/stores/ui'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

beforeEach(() => localStorage.clear())
afterEach(() => {
  disposeBridge()
  removeFakeBridge()
  document.body.replaceChildren()
})

// The fake records listeners so a case can emit events as the shell would.
function installShell(overrides: Parameters<typeof installFakeBridge>[0] = {}) {
  const listeners = new Map<string, (payload: unknown) => void>()
  const fake = installFakeBridge({
    service: vi.fn(async () => '0.1.9'),
    listen: (event, handler) => {
      listeners.set(event, handler)
      return () => listeners.delete(event)
    },
    ...overrides,
  })
  const emit = (event: string, payload: unknown) => listeners.get(event)?.(payload)
  return { fake, emit, listeners }
}

async function mountApp() {
  const pinia = createPinia()
  const wrapper = mount(App, { global: { plugins: [pinia] }, attachTo: document.body })
  await flushPromises()
  return { wrapper, channels: useChannelsStore(pinia), ui: useUiStore(pinia) }
}

describe('App', () => {
  it('shows the version the window answers, or "0.1.0" when the query fails', async () => {
    installShell()
    const { wrapper } = await mountApp()
    // The popover renders its rows only while it is open.
    await wrapper.get('[data-test="app-info"]').trigger('click')
    expect(wrapper.get('[data-test="version"]').text()).toBe('0.1.9')
    wrapper.unmount()
    disposeBridge()
    installShell({ service: vi.fn(async () => Promise.reject('window gone')) })
    const second = await mountApp()
    await second.wrapper.get('[data-test="app-info"]').trigger('click')
    expect(second.wrapper.get('[data-test="version"]').text()).toBe('0.1.0')
  })

  it('subscribes to the five events and selects the first channel', async () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":4,"name":"a"},{"id":2,"name":"b"}]')
    const { listeners } = installShell()
    const { ui } = await mountApp()
    expect([...listeners.keys()]).toEqual(['debug:rx', 'debug:tx', 'debug:state', 'debug:peer', 'debug:progress'])
    expect(ui.selectedChannelId).toBe(4)
  })

  it('a failed bridge start shows its text and stops: no handlers, no selection', async () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":1}]')
    installShell({
      listen: () => {
        throw 'invalid event name: debug:rx'
      },
    })
    const { ui, wrapper } = await mountApp()
    expect(ui.toastError).toBe('invalid event name: debug:rx')
    expect(ui.selectedChannelId).toBeNull()
    // The notice is placed in the document body, outside the app's own element.
    expect(wrapper.find('[data-test="toast"]').exists()).toBe(false)
    expect(document.querySelector('[data-test="toast"]')?.textContent?.trim()).toBe('invalid event name: debug:rx')
    expect(document.querySelector('[data-test="notice-region"]')?.getAttribute('role')).toBe('alert')
  })

  it('counts received and sent bytes per channel and per client; notes the last UDP sender', async () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":1,"type":"tcp-server"},{"id":2,"type":"udp"}]')
    const { emit } = installShell()
    const { channels } = await mountApp()
    emit('debug:peer', { channelId: 1, clientId: 1, addr: '127.0.0.1:4000', action: 'joined' })
    emit('debug:rx', {
      channelId: 1,
      frames: [
        { atMs: 1, peer: '127.0.0.1:4000', bytes: [1, 2, 3] },
        { atMs: 2, peer: null, bytes: [4] },
      ],
    })
    emit('debug:tx', { channelId: 1, atMs: 3, peer: '127.0.0.1:4000', bytes: [9, 9] })
    emit('debug:rx', { channelId: 2, frames: [{ atMs: 4, peer: '10.0.0.2:7000', bytes: [1] }] })
    expect(channels.getById(1)!.stats).toEqual({ rxBytes: 4, rxPackets: 2, txBytes: 2, txPackets: 1 })
    expect(channels.clientsByChannel[1][0]).toMatchObject({ rxBytes: 3, txBytes: 2 })
    expect(channels.lastPeerByChannel).toEqual({ 2: '10.0.0.2:7000' })
  })

  it('sums a batch of several frames per client and keeps its last UDP sender', async () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":1,"type":"tcp-server"},{"id":2,"type":"udp"}]')
    const { emit } = installShell()
    const { channels } = await mountApp()
    emit('debug:peer', { channelId: 1, clientId: 1, addr: 'a:1', action: 'joined' })
    emit('debug:peer', { channelId: 1, clientId: 2, addr: 'b:2', action: 'joined' })
    const frames = (peers: string[]) => peers.map((peer, i) => ({ atMs: i, peer, bytes: new Array(i + 1).fill(0) }))
    emit('debug:rx', { channelId: 1, frames: frames(['a:1', 'b:2', 'a:1', 'b:2', 'a:1']) })
    emit('debug:rx', { channelId: 2, frames: frames(['x:1', 'y:2', 'x:1']) })
    expect(channels.clientsByChannel[1].map((c) => c.rxBytes)).toEqual([1 + 3 + 5, 2 + 4])
    expect(channels.lastPeerByChannel).toEqual({ 2: 'x:1' })
  })

  it('follows debug:state and shows a failed file send with a message', async () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":1}]')
    const { emit } = installShell()
    const { channels, ui } = await mountApp()
    emit('debug:state', { channelId: 1, state: 'error', message: 'I/O error: gone' })
    expect([channels.getById(1)!.status, channels.getById(1)!.error]).toEqual(['error', 'I/O error: gone'])
    emit('debug:progress', { channelId: 1, sentBytes: 1, totalBytes: 2, status: 'error' })
    expect(ui.toastError).toBeNull()
    emit('debug:progress', { channelId: 1, sentBytes: 1, totalBytes: 2, status: 'error', message: 'read failed' })
    expect(ui.toastError).toBe('read failed')
    expect(channels.fileProgressByChannel[1].message).toBe('read failed')
  })
})

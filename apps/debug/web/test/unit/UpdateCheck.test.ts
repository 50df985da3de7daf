// The panel component: it reads the stored check time when created and leaves nothing behind
// when the popover closes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import UpdateCheck from '../../src/components/update/UpdateCheck.vue'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

const KEY = 'nuvex-update-nuvex-debug-last-check'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  vi.useFakeTimers({ now: Date.UTC(2026, 5, 1, 12) })
})
afterEach(() => {
  vi.useRealTimers()
  removeFakeBridge()
})

describe('UpdateCheck', () => {
  it('a stored value that is no number starts no check and shows the hint', async () => {
    localStorage.setItem(KEY, 'yesterday')
    const fake = installFakeBridge()
    const wrapper = mount(UpdateCheck, { props: { product: 'nuvex-debug' } })
    await flushPromises()
    expect(fake.invoke).not.toHaveBeenCalled()
    expect(wrapper.get('[data-test="update-status"]').text()).toBe('可检查 Korvane 上的新版本')
  })

  it('unmounting removes the progress listener and the notice timer', async () => {
    localStorage.setItem(KEY, String(Date.now()))
    const removed = vi.fn()
    installFakeBridge({
      invoke: async (cmd) => {
        if (cmd === 'update_check') {
          return {
            state: 'available',
            manifest: { version: '0.2.0', files: { linux: { url: 'https://h/a.deb', sha256: 'ab' } } },
          }
        }
        if (cmd === 'update_platform') return 'linux'
        return new Promise(() => {}) // the download never answers
      },
      service: async () => '0.1.9',
      listen: () => removed,
    })
    const wrapper = mount(UpdateCheck, { props: { product: 'nuvex-debug' } })
    await wrapper.get('[data-test="update-check"]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-test="update-status"]').text()).toBe('发现新版本 0.2.0')
    await wrapper.get('[data-test="update-download"]').trigger('click')
    await flushPromises()
    expect(vi.getTimerCount()).toBe(1) // the found notice
    wrapper.unmount()
    expect(removed).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
  })
})

import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import App from '../src/App.vue'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

afterEach(removeFakeBridge)

function mountApp() {
  return mount(App, { global: { plugins: [createPinia()] } })
}

describe('App', () => {
  it('shows the product name and the version the window answers', async () => {
    const fake = installFakeBridge({ service: vi.fn(async () => '0.1.9') })
    const wrapper = mountApp()
    await flushPromises()
    expect(fake.service).toHaveBeenCalledWith('app.version')
    expect(wrapper.text()).toContain('Nuvex Debug')
    expect(wrapper.get('[data-test="version"]').text()).toBe('v0.1.9')
  })

  it('keeps the default version when the query fails', async () => {
    installFakeBridge({ service: vi.fn(async () => Promise.reject('window gone')) })
    const wrapper = mountApp()
    await flushPromises()
    expect(wrapper.get('[data-test="version"]').text()).toBe('v0.1.0')
  })
})

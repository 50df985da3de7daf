// The dialog's fieldsets hand each edit back to the form: what is typed and ticked in a type's
// fields is what the created channel gets.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ChannelDialog from '../../src/components/channels/ChannelDialog.vue'
import { useChannelsStore } from '../../src/stores/channels'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => {
  removeFakeBridge()
  document.body.replaceChildren()
})

const field = (test: string) => document.querySelector<HTMLInputElement>(`[data-test="${test}"]`)!

function setValue(test: string, value: string) {
  field(test).value = value
  field(test).dispatchEvent(new Event('input'))
}

describe('ChannelDialog', () => {
  it.each([
    [
      'tcp-client',
      { 'dlg-tc-host': 'plc.local', 'dlg-tc-port': '1502', 'dlg-tc-read-timeout': '250' },
      [],
      { tcpClient: { host: 'plc.local', port: 1502, readTimeoutMs: 250 } },
    ],
    [
      'tcp-server',
      { 'dlg-ts-host': '::', 'dlg-ts-port': '9000', 'dlg-ts-max-connections': '4' },
      [],
      { tcpServer: { host: '::', port: 9000, maxConnections: 4 } },
    ],
    [
      'udp',
      { 'dlg-udp-port': '7000', 'dlg-udp-peer': '10.0.0.9:7001' },
      ['dlg-udp-broadcast', 'dlg-udp-multicast'],
      { udp: { port: 7000, peer: '10.0.0.9:7001', broadcast: true, multicast: true } },
    ],
  ] as const)('a %s channel gets the fields as edited', async (type, typed, ticked, expected) => {
    installFakeBridge({ invoke: async () => [] })
    const wrapper = mount(ChannelDialog, { props: { show: true, editingId: null }, attachTo: document.body })
    field(`dlg-type-${type}`).click()
    await wrapper.vm.$nextTick()
    for (const [test, value] of Object.entries(typed)) setValue(test, value)
    for (const test of ticked) {
      field(test).click()
      await wrapper.vm.$nextTick()
    }
    field('dlg-save').click()
    const channels = useChannelsStore().channels
    expect(channels).toHaveLength(1)
    expect(channels[0]).toMatchObject({ type, ...expected })
    wrapper.unmount()
  })
})

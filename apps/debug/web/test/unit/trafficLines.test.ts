// The traffic view's lines under a flood: whatever makes them be worked out again (a scroll, a
// resize, another mode) draws the list as it is then, never an older one whose messages' bytes
// the store may already have used again for newer ones.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent, h } from 'vue'
import TrafficLines from '../../src/components/traffic/TrafficLines.vue'
import type { ByteMode } from '../../src/lib/traffic'
import { MESSAGE_BYTES_LIMIT, useTerminalStore } from '../../src/stores/terminal'

afterEach(() => {
  vi.restoreAllMocks()
  document.body.replaceChildren()
})

const FRAME = 64 * 1024
const framesIn = (bytes: number) => bytes / FRAME
// Frame i holds FRAME bytes of i % 251 and is stamped at second i (i < 3600, so its minutes and
// seconds name it), so a drawn line whose bytes do not match its stamp shows bytes another frame
// wrote over it.
async function flood(from: number, count: number) {
  const terminal = useTerminalStore()
  for (let i = from; i < from + count; i++) {
    terminal.appendRxBatch({
      channelId: 1,
      frames: [{ atMs: i * 1000, peer: null, bytes: new Uint8Array(FRAME).fill(i % 251) }],
    })
    await Promise.resolve() // the task's end: the list takes it
  }
}

const secondOfHour = (at: number) => new Date(at).getMinutes() * 60 + new Date(at).getSeconds()

// Each drawn head line as [minutes and seconds of its stamp, in seconds; its first byte].
function drawnHeads(root: Element) {
  return [...root.querySelectorAll('[data-test="rx-line"]')].map((line) => {
    const [, minutes, seconds] = line.querySelector('.rx-time')!.textContent!.split(/[:.]/).map(Number)
    const firstByte = parseInt(line.querySelector('.rx-bytes')!.textContent!.slice(0, 2), 16)
    return [minutes * 60 + seconds, firstByte]
  })
}

describe('traffic lines', () => {
  it.each([
    ['a scroll', (el: HTMLElement) => ((el.scrollTop = 18), el.dispatchEvent(new Event('scroll')))],
    ['another mode', null],
  ])('drawn again on %s, show each line with its own bytes', async (_, act) => {
    setActivePinia(createPinia())
    const terminal = useTerminalStore()
    await flood(0, framesIn(2 * MESSAGE_BYTES_LIMIT)) // the slabs are at their largest and turn over
    let mode: ByteMode = 'hex'
    const Host = defineComponent({
      setup: () => () =>
        h(TrafficLines, { messages: () => terminal.messagesOf(1), mode, follows: false, channelId: 1 }),
    })
    const wrapper = mount(Host, { attachTo: document.body })
    await flushPromises()
    // More than the list holds arrives before the view's next redraw: no frame comes meanwhile.
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0)
    await flood(1000, framesIn(MESSAGE_BYTES_LIMIT) + 8)
    if (act) act(wrapper.get('[data-test="rx-lines"]').element as HTMLElement)
    else {
      mode = 'ascii'
      wrapper.vm.$forceUpdate()
      await flushPromises()
      mode = 'hex'
      wrapper.vm.$forceUpdate()
    }
    await flushPromises()
    const heads = drawnHeads(wrapper.element)
    expect(heads.length).toBeGreaterThan(0)
    for (const [second, firstByte] of heads) {
      const frameAt = terminal.messagesOf(1).find((m) => secondOfHour(m.at) === second)
      expect(frameAt, 'a line of the list as it is now').toBeDefined()
      expect(firstByte).toBe((frameAt!.at / 1000) % 251)
    }
    wrapper.unmount()
  })
})

import { describe, expect, it } from 'vitest'
import { effectScope, nextTick, reactive } from 'vue'
import { useBeat } from '../../src/composables/useBeat'
import { fakeFrames } from './fakeFrames'

describe('useBeat', () => {
  it('draws a burst of changes once per beat and ends at the exact value; a new key at once', async () => {
    const frames = fakeFrames()
    const state = reactive({ channel: 1, bytes: 0 })
    const scope = effectScope()
    const shown = scope.run(() =>
      useBeat(
        () => state.bytes,
        () => state.channel,
        frames,
      ),
    )!
    const drawn: number[] = []
    const settle = async (at: number) => {
      await nextTick() // the watcher asks for the beat
      frames.frame(at)
      drawn.push(shown.value)
    }

    for (let i = 1; i <= 5; i++) state.bytes += 10
    await settle(16) // the first change is drawn at the next frame
    for (let i = 1; i <= 5; i++) state.bytes += 10
    for (const at of [32, 48, 64]) await settle(at) // the beat holds it back
    await settle(120)
    expect(drawn).toEqual([50, 50, 50, 50, 100])

    state.bytes += 1
    state.channel = 2
    await nextTick()
    expect(shown.value).toBe(101)

    scope.stop() // unmounted: nothing more is drawn
    state.bytes = 7
    await settle(400)
    expect(shown.value).toBe(101)
  })
})

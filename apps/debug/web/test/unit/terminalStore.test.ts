import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { effect } from 'vue'
import { MESSAGE_BYTES_LIMIT, MESSAGE_LIMIT, useTerminalStore } from '../../src/stores/terminal'
import { defaultViewPrefs } from '../../src/lib/traffic'
import { CHANNELS_KEY } from '../../src/lib/channelStorage'
import { useChannelsStore } from '../../src/stores/channels'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

const frame = (atMs: number, bytes: number[] | Uint8Array, peer: string | null = null) => ({ atMs, peer, bytes })

// Messages stored in one task reach the lists in a microtask at its end.
const endOfTask = () => Promise.resolve()

describe('terminal store: messages', () => {
  it('stores one message per frame in order, with typed bytes, and answers the totals', async () => {
    const terminal = useTerminalStore()
    const totals = terminal.appendRxBatch({
      channelId: 1,
      frames: [frame(10, [1, 2, 3], '10.0.0.2:7000'), frame(11, Uint8Array.of(4))],
    })
    terminal.appendTx({ channelId: 1, atMs: 12, peer: null, bytes: [9, 9] })
    expect(totals).toEqual({ bytes: 4, packets: 2 })
    await endOfTask()
    const list = terminal.messagesOf(1)
    expect(list.map((m) => [m.id, m.dir, m.at, m.peer, Array.from(m.bytes)])).toEqual([
      [1, 'recv', 10, '10.0.0.2:7000', [1, 2, 3]],
      [2, 'recv', 11, null, [4]],
      [3, 'send', 12, null, [9, 9]],
    ])
    for (const m of list) expect(m.bytes).toBeInstanceOf(Uint8Array)
  })

  it('keeps ids rising across channels', async () => {
    const terminal = useTerminalStore()
    terminal.appendRxBatch({ channelId: 1, frames: [frame(1, [1])] })
    terminal.appendTx({ channelId: 2, atMs: 2, peer: null, bytes: [2] })
    await endOfTask()
    terminal.appendRxBatch({ channelId: 1, frames: [frame(3, [3]), frame(4, [4])] })
    await endOfTask()
    expect(terminal.messagesOf(1).map((m) => m.id)).toEqual([1, 3, 4])
    expect(terminal.messagesOf(2).map((m) => m.id)).toEqual([2])
  })

  it.each([
    ['one at a time, a task each', 1, 1],
    ['in batches of 64, a task each', 64, 1],
    ['in batches of 64, 40 a task', 64, 40],
    ['in one batch larger than the cap', 6000, 1],
  ])('keeps the newest %s: the 5001st message drops the first', async (_, batch, perTask) => {
    const terminal = useTerminalStore()
    const total = batch === 6000 ? 6000 : MESSAGE_LIMIT + 1
    for (let sent = 0, n = 0; sent < total; sent += batch) {
      const frames = Array.from({ length: Math.min(batch, total - sent) }, (_, i) => frame(sent + i, [1]))
      terminal.appendRxBatch({ channelId: 7, frames })
      if (++n % perTask === 0) {
        await endOfTask()
        expect(terminal.messagesOf(7).length).toBeLessThanOrEqual(MESSAGE_LIMIT)
      }
    }
    await endOfTask()
    const list = terminal.messagesOf(7)
    expect(list).toHaveLength(MESSAGE_LIMIT)
    expect(list[0].at).toBe(total - MESSAGE_LIMIT)
    expect(list[MESSAGE_LIMIT - 1].at).toBe(total - 1)
  })

  it('keeps at most MESSAGE_BYTES_LIMIT bytes, newest first, counting what was dropped and cleared', async () => {
    const terminal = useTerminalStore()
    const quarter = MESSAGE_BYTES_LIMIT / 4
    const big = (at: number) => frame(at, new Uint8Array(quarter))
    const atsAfterTask = async () => {
      await endOfTask()
      return terminal.messagesOf(7).map((m) => m.at)
    }
    terminal.appendRxBatch({ channelId: 7, frames: [big(0), big(1), big(2)] })
    terminal.appendRxBatch({ channelId: 7, frames: [big(3), big(4)] }) // five quarters: the oldest goes
    expect(await atsAfterTask()).toEqual([1, 2, 3, 4])
    terminal.appendTx({ channelId: 7, atMs: 5, peer: null, bytes: [1] }) // one byte over: one more goes
    expect(await atsAfterTask()).toEqual([2, 3, 4, 5])
    // One message larger than the bound is still kept, alone.
    terminal.appendRxBatch({ channelId: 7, frames: [frame(6, new Uint8Array(MESSAGE_BYTES_LIMIT + 1))] })
    expect(await atsAfterTask()).toEqual([6])
    // A cleared channel starts from nothing again.
    terminal.clear(7)
    terminal.appendRxBatch({ channelId: 7, frames: [big(7), big(8), big(9), big(10)] })
    expect(await atsAfterTask()).toEqual([7, 8, 9, 10])
  })

  // Frame i of a flood: 64 KiB of i % 251, at time i, so bytes that were overwritten show it
  // (by a frame of the same size, which covers the first or the last byte of any it touches).
  const floodFrame = (i: number) => frame(i, new Uint8Array(64 * 1024).fill(i % 251))
  const holdsItsBytes = ({ at, bytes }: { at: number; bytes: Uint8Array }) =>
    bytes.length === 64 * 1024 && bytes[0] === at % 251 && bytes[bytes.length - 1] === at % 251
  async function flood(terminal: ReturnType<typeof useTerminalStore>, from: number, bytes: number) {
    // In deliveries of four frames, each from one reused block, as the bridge hands them over.
    const block = new Uint8Array(4 * 64 * 1024)
    for (let i = from; i < from + bytes / (64 * 1024); i += 4) {
      const frames = [0, 1, 2, 3].map((k) => {
        const view = block.subarray(k * 64 * 1024, (k + 1) * 64 * 1024)
        view.set(floodFrame(i + k).bytes)
        return frame(i + k, view)
      })
      terminal.appendRxBatch({ channelId: 9, frames })
      await endOfTask()
      if (!terminal.messagesOf(9).every(holdsItsBytes)) throw new Error(`a stored message lost its bytes at ${i}`)
    }
  }

  it("keeps every stored message's bytes right under a flood, from blocks the bridge fills again", async () => {
    const terminal = useTerminalStore()
    await flood(terminal, 0, 3 * MESSAGE_BYTES_LIMIT)
    expect(terminal.messagesOf(9).length * 64 * 1024).toBe(MESSAGE_BYTES_LIMIT)
  })

  it('a kept list keeps its bytes while the live one goes on, until let go; so do the lists left by clear', async () => {
    const terminal = useTerminalStore()
    await flood(terminal, 0, 2 * MESSAGE_BYTES_LIMIT) // the slabs are at their largest and turn over
    const kept = terminal.keepList(9)
    const second = terminal.keepList(9)
    await flood(terminal, 1000, 2 * MESSAGE_BYTES_LIMIT)
    second.letGo() // the other keeper still holds the same messages
    await flood(terminal, 2000, 2 * MESSAGE_BYTES_LIMIT)
    const cleared = terminal.messagesOf(9)
    terminal.clear(9)
    await flood(terminal, 3000, 2 * MESSAGE_BYTES_LIMIT)
    expect(kept.list.every(holdsItsBytes)).toBe(true)
    expect(cleared.every(holdsItsBytes)).toBe(true)
    expect(kept.list[0].at).toBe(MESSAGE_BYTES_LIMIT / (64 * 1024))
    kept.letGo()
  })

  it('changes a list once per task, whatever it stored, and never the array a reader holds', async () => {
    const terminal = useTerminalStore()
    let runs = 0
    effect(() => {
      terminal.messagesOf(3)
      runs++
    })
    const before = terminal.messagesOf(3)
    terminal.appendRxBatch({ channelId: 3, frames: Array.from({ length: 64 }, (_, i) => frame(i, [i])) })
    terminal.appendRxBatch({ channelId: 3, frames: [frame(98, [1])] })
    expect(terminal.messagesOf(3)).toBe(before) // until the task ends
    await endOfTask()
    const held = terminal.messagesOf(3)
    terminal.appendRxBatch({ channelId: 3, frames: [frame(99, [1])] })
    terminal.appendRxBatch({ channelId: 4, frames: [frame(99, [1])] }) // another channel
    await endOfTask()
    expect(runs).toBe(3)
    expect(before).toHaveLength(0)
    expect(held).toHaveLength(65)
    expect(terminal.messagesOf(3)).toHaveLength(66)
  })

  it('clear empties one channel, clearAll every channel, also of what the task stored; counts go on', async () => {
    const terminal = useTerminalStore()
    terminal.appendRxBatch({ channelId: 1, frames: [frame(1, [1])] })
    terminal.appendRxBatch({ channelId: 2, frames: [frame(2, [2])] })
    await endOfTask()
    terminal.appendRxBatch({ channelId: 1, frames: [frame(3, [3])] })
    terminal.clear(1)
    await endOfTask()
    expect([terminal.messagesOf(1).length, terminal.messagesOf(2).length]).toEqual([0, 1])
    terminal.appendRxBatch({ channelId: 2, frames: [frame(4, [4])] })
    terminal.clearAll()
    await endOfTask()
    expect(terminal.messagesOf(2)).toHaveLength(0)
    terminal.appendTx({ channelId: 2, atMs: 3, peer: null, bytes: [] })
    await endOfTask()
    expect(terminal.messagesOf(2)[0].id).toBe(5)
  })
})

describe('terminal store: settings, drafts and history', () => {
  it('a channel has its settings from its creation or loading on; reading them stores nothing', async () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":4}]')
    const channels = useChannelsStore()
    const terminal = useTerminalStore()
    const ids = () => [...terminal.prefs.keys()]
    expect(ids()).toEqual([4])
    channels.create()
    expect(ids()).toEqual([4, 5])
    expect({ ...terminal.prefOf(5) }).toEqual(defaultViewPrefs())
    terminal.prefOf(5).mode = 'ascii'
    terminal.prefOf(5).loopMs = 250
    expect(terminal.prefOf(5)).toMatchObject({ mode: 'ascii', loopMs: 250 })
    expect(terminal.prefOf(9)).toEqual(defaultViewPrefs())
    expect(ids()).toEqual([4, 5])
    await channels.replaceAll([{ id: 5 }, { id: 8 }])
    expect(ids()).toEqual([4, 5, 8])
    expect(terminal.prefOf(5).mode).toBe('ascii')
  })

  it('keeps a draft and a history per channel', () => {
    const terminal = useTerminalStore()
    terminal.setDraft(1, '01 02')
    terminal.pushHistory(1, { text: '01 02', mode: 'hex' })
    terminal.pushHistory(1, { text: '01 02', mode: 'hex' })
    terminal.pushHistory(1, { text: '01 02', mode: 'ascii' })
    expect([terminal.draftOf(1), terminal.draftOf(2)]).toEqual(['01 02', ''])
    expect(terminal.historyOf(1)).toEqual([
      { text: '01 02', mode: 'hex' },
      { text: '01 02', mode: 'ascii' },
    ])
    expect(terminal.historyOf(2)).toEqual([])
  })
})

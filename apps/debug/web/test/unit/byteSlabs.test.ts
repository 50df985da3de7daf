import { describe, expect, it } from 'vitest'
import { OWN_BUFFER_ABOVE, SLAB_MAX_BYTES, slabArena } from '../../src/lib/byteSlabs'

// Message i's bytes: `size` bytes of i % 251, so a view that was overwritten shows another value.
const bytesOf = (i: number, size: number) => new Uint8Array(size).fill(i % 251)
const holds = (view: Uint8Array, i: number) => view.every((b) => b === i % 251)

// Places `count` messages of `size` bytes in turn, as a store keeping the newest `window` of
// them would, and checks every `window` placements that each kept message still has its bytes
// (so every message is checked at least once while it is kept).
function flood(count: number, size: number, window: number) {
  const arena = slabArena(4 * SLAB_MAX_BYTES)
  const kept: { id: number; view: Uint8Array }[] = []
  const buffers = new Set<ArrayBufferLike>()
  let mostHeld = 0
  for (let id = 0; id < count; id++) {
    kept.push({ id, view: arena.place(bytesOf(id, size), id) })
    buffers.add(kept[kept.length - 1].view.buffer)
    while (kept.length > window) kept.shift()
    arena.release(kept[0].id)
    if (id % window === 0 || id === count - 1)
      for (const m of kept) if (!holds(m.view, m.id)) throw new Error(`message ${m.id} overwritten at ${id}`)
    mostHeld = Math.max(mostHeld, arena.heldBytes)
  }
  return { buffers: buffers.size, mostHeld }
}

describe('slab arena', () => {
  it("copies: the bytes placed are the arena's own, whatever the caller does with its buffer after", () => {
    const arena = slabArena(4 * SLAB_MAX_BYTES)
    const block = new Uint8Array([1, 2, 3, 4])
    const first = arena.place(block.subarray(0, 2), 1)
    const second = arena.place([9], 2)
    block.fill(0)
    expect([Array.from(first), Array.from(second)]).toEqual([[1, 2], [9]])
    expect(second.buffer).toBe(first.buffer) // one slab for both
    expect(arena.place(new Uint8Array(0), 3)).toHaveLength(0)
  })

  it.each([
    ['64 KiB frames', 64 * 1024, 256],
    ['small datagrams', 100, 5000],
    ['a list held in fewer bytes than one slab', 1000, 30],
    ['frames that leave slab tails unused', 300 * 1024 - 7, 40],
  ])('under a flood of %s keeps every kept message right, in a bounded set of buffers', (_, size, window) => {
    const count = Math.ceil((24 * SLAB_MAX_BYTES) / size) + window
    const { buffers, mostHeld } = flood(count, size, window)
    const windowBytes = size * window
    // The slabs turn over: far fewer buffers than 24 MiB of data would take one by one.
    if (size <= OWN_BUFFER_ABOVE) expect(buffers).toBeLessThan(40)
    expect(mostHeld).toBeLessThanOrEqual(windowBytes + 4 * SLAB_MAX_BYTES)
  })

  it('leaves held views alone until the hold ends, then goes on in the slabs it kept', () => {
    const arena = slabArena(4 * SLAB_MAX_BYTES)
    const size = 64 * 1024
    const window = 64 // the list keeps 4 MiB
    let id = 0
    const place = () => {
      const view = arena.place(bytesOf(id, size), id)
      arena.release(Math.max(0, id++ - window + 1))
      return view
    }
    const list = Array.from({ length: 4 * window }, place).slice(-window) // the slabs turn over
    const heldFrom = id - window
    const letGo = arena.hold(heldFrom, id - 1)
    // However long the hold lasts, it keeps its own list's slabs, not those filled after it.
    for (let n = 0; n < 16 * window; n++) place()
    expect(list.every((v, i) => holds(v, heldFrom + i))).toBe(true)
    const whileHeld = arena.heldBytes
    // The held list and the live one, the spares, and a partly filled slab at each list's end.
    expect(whileHeld).toBeLessThanOrEqual(2 * window * size + 4 * SLAB_MAX_BYTES + 2 * SLAB_MAX_BYTES)
    letGo()
    letGo() // a second call changes nothing
    for (let n = 0; n < 4 * window; n++) place()
    // What the hold kept serves the traffic after it: nothing new is allocated.
    expect(arena.heldBytes).toBeLessThanOrEqual(whileHeld)
  })
})

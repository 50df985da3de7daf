// Where one channel's stored bytes live: copied into a few large buffers (slabs) that are used
// again once every message in them has left the channel's list, instead of one new buffer per
// message. A flood of received data then allocates nearly nothing: the webview's script heap
// otherwise grew by hundreds of MiB of dropped byte lists between two collections.
//
// A message's bytes are a view into a slab, so they stay right only while the slab is not
// reused. The store says which messages its list still holds (`release`), and a reader that
// keeps a list beyond the task that read it holds its slabs (`hold`) until it lets the list go.

/** The smallest and largest slab; a quiet channel holds one small slab, a busy one large ones. */
export const SLAB_MIN_BYTES = 4 * 1024
export const SLAB_MAX_BYTES = 1024 * 1024
/** Byte lists larger than this get a buffer of their own (none of them would fill a slab well). */
export const OWN_BUFFER_ABOVE = SLAB_MAX_BYTES / 4

interface Slab {
  bytes: Uint8Array
  used: number
  /** The id of the newest message placed in it. */
  lastId: number
}

/** A channel's slabs, oldest first; the last one is filled. */
export interface SlabArena {
  /** A copy of `bytes`, for the message with id `id` (ids rise with every message placed). */
  place(bytes: ArrayLike<number>, id: number): Uint8Array
  /** The list now holds no message with an id below `oldestKept`: slabs of only those are reused. */
  release(oldestKept: number): void
  /** Keeps the bytes of the messages from id `oldestId` on as they are until the answer is called. */
  hold(oldestId: number): () => void
  /** Bytes held by the arena's slabs, spares included (for tests and figures). */
  readonly heldBytes: number
}

/**
 * An empty arena. Emptied slabs of the largest size are kept for the next ones up to
 * `spareBytes`, the rest left to the collector: as much as the list holds is enough for what a
 * held list kept meanwhile, and the live list goes on in those once the hold ends, instead of in
 * new ones (a paused view under a flood otherwise left the list's size in garbage at each pause).
 */
export function slabArena(spareBytes: number): SlabArena {
  const spareSlabs = Math.floor(spareBytes / SLAB_MAX_BYTES)
  const slabs: Slab[] = []
  const spares: Uint8Array[] = []
  const holds = new Set<{ oldestId: number }>()
  let lastSize = 0
  let oldestInList = -Infinity

  // Reuses the slabs that neither the list nor a hold still needs; the slab being filled stays,
  // even when emptied: the next bytes go on in it.
  function reuseFreed() {
    let oldestNeeded = oldestInList
    for (const h of holds) oldestNeeded = Math.min(oldestNeeded, h.oldestId)
    while (slabs.length > 1 && slabs[0].lastId < oldestNeeded) {
      const freed = slabs.shift()!.bytes
      if (freed.length === SLAB_MAX_BYTES && spares.length < spareSlabs) spares.push(freed)
    }
  }

  function newSlab(needed: number): Slab {
    const spare = spares.pop()
    if (spare) return { bytes: spare, used: 0, lastId: -1 }
    let size = Math.min(SLAB_MAX_BYTES, Math.max(SLAB_MIN_BYTES, lastSize * 2))
    while (size < needed) size *= 2
    lastSize = size
    return { bytes: new Uint8Array(size), used: 0, lastId: -1 }
  }

  return {
    place(bytes, id) {
      if (bytes.length > OWN_BUFFER_ABOVE) return Uint8Array.from(bytes)
      let slab = slabs[slabs.length - 1]
      if (!slab || slab.bytes.length - slab.used < bytes.length) {
        slab = newSlab(bytes.length)
        slabs.push(slab)
      }
      const view = slab.bytes.subarray(slab.used, slab.used + bytes.length)
      view.set(bytes)
      slab.used += bytes.length
      slab.lastId = id
      return view
    },
    release(oldestKept) {
      oldestInList = oldestKept
      reuseFreed()
    },
    hold(oldestId) {
      const held = { oldestId }
      holds.add(held)
      return () => {
        if (holds.delete(held)) reuseFreed()
      }
    },
    get heldBytes() {
      return [...slabs.map((s) => s.bytes), ...spares].reduce((sum, b) => sum + b.length, 0)
    },
  }
}

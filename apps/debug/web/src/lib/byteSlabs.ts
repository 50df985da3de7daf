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
  /** The ids of the oldest and the newest message placed in it. */
  firstId: number
  lastId: number
}

/** The messages a held list has: every one of the channel's from `oldestId` to `newestId`. */
interface Hold {
  oldestId: number
  newestId: number
}

/** A channel's slabs, oldest first; the last one is filled. */
export interface SlabArena {
  /** A copy of `bytes`, for the message with id `id` (ids rise with every message placed). */
  place(bytes: ArrayLike<number>, id: number): Uint8Array
  /** The list now holds no message with an id below `oldestKept`: slabs of only those are reused. */
  release(oldestKept: number): void
  /**
   * Keeps the bytes of the messages from id `oldestId` to `newestId` (a list's first and last)
   * as they are until the answer is called; slabs filled later are not held.
   */
  hold(oldestId: number, newestId: number): () => void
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
  const holds = new Set<Hold>()
  let lastSize = 0
  let oldestInList = -Infinity

  // A slab is still needed while the list (every message from `oldestInList` on) or a hold has
  // a message in it.
  function needed(slab: Slab) {
    if (slab.lastId >= oldestInList) return true
    for (const h of holds) if (slab.firstId <= h.newestId && slab.lastId >= h.oldestId) return true
    return false
  }

  // Reuses the slabs nothing needs any more; the slab being filled stays, even when emptied: the
  // next bytes go on in it.
  function reuseFreed() {
    for (let i = slabs.length - 2; i >= 0; i--) {
      if (needed(slabs[i])) continue
      const freed = slabs.splice(i, 1)[0].bytes
      if (freed.length === SLAB_MAX_BYTES && spares.length < spareSlabs) spares.push(freed)
    }
  }

  function newSlab(needed: number): Slab {
    const spare = spares.pop()
    if (spare) return { bytes: spare, used: 0, firstId: -1, lastId: -1 }
    let size = Math.min(SLAB_MAX_BYTES, Math.max(SLAB_MIN_BYTES, lastSize * 2))
    while (size < needed) size *= 2
    lastSize = size
    return { bytes: new Uint8Array(size), used: 0, firstId: -1, lastId: -1 }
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
      if (slab.used === 0) slab.firstId = id
      slab.used += bytes.length
      slab.lastId = id
      return view
    },
    release(oldestKept) {
      oldestInList = oldestKept
      reuseFreed()
    },
    hold(oldestId, newestId) {
      const held = { oldestId, newestId }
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

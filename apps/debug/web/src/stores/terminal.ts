// The traffic of every channel: received and sent chunks as the traffic view shows them, with
// each channel's view and send settings, send drafts and send history. Nothing is persisted.
//
// Traffic is hot data. A channel's message list is an immutable array of plain objects whose
// bytes are Uint8Arrays, and nothing inside it is ever made reactive. The messages stored in one
// task (a delivery of many batches) replace each list once, in a microtask at the task's end
// (one trigger per delivery), rather than copying the whole list for every batch. A reader sees
// the lists as of the last task.
//
// The bytes of a channel's messages are views into its slabs (lib/byteSlabs), which are used again
// once the list has dropped every message in them. So a list is read in the task that took it
// from `messagesOf`; a reader that keeps one for later (the paused view) takes it from
// `keepList`, whose bytes stay as they are until the reader lets it go.
import { defineStore } from 'pinia'
import { markRaw, reactive, shallowReactive } from 'vue'
import { slabArena, type SlabArena } from '../lib/byteSlabs'
import { remember } from '../lib/history'
import { defaultViewPrefs, type HistoryEntry, type TerminalMessage, type ViewPrefs } from '../lib/traffic'

/** One received chunk of a debug:rx payload (its bytes a Uint8Array, valid while the listeners run). */
export interface RxFrame {
  atMs: number
  peer: string | null
  bytes: Uint8Array | number[]
}

/** The debug:rx payload. */
export interface RxBatchPayload {
  channelId: number
  frames: RxFrame[]
}

/** The debug:tx payload. */
export interface TxPayload {
  channelId: number
  atMs: number
  peer: string | null
  bytes: Uint8Array | number[]
}

/** Totals of one received batch. */
export interface BatchTotals {
  bytes: number
  packets: number
}

/** Messages kept per channel; older ones are dropped. */
export const MESSAGE_LIMIT = 5000
/**
 * Bytes of data kept per channel: older messages are dropped sooner when they are large, so a
 * flood of 64 KiB batches holds 8 MiB in the page instead of 5000 of them (over 300 MiB): the
 * newest 128 batches, a fifth of a second at 40 MB/s. The newest message is always kept.
 */
export const MESSAGE_BYTES_LIMIT = 8 * 1024 * 1024

const EMPTY: readonly TerminalMessage[] = Object.freeze([])
const EMPTY_HISTORY: readonly HistoryEntry[] = Object.freeze([])
export const useTerminalStore = defineStore('terminal', () => {
  /** Channel id to its messages, oldest first; each list is replaced, never changed in place. */
  const messagesByChannel = shallowReactive(new Map<number, readonly TerminalMessage[]>())
  const prefs = reactive(new Map<number, ViewPrefs>())
  const drafts = reactive(new Map<number, string>())
  const historyByChannel = reactive(new Map<number, HistoryEntry[]>())
  const heldBytes = new Map<number, number>() // channel id to the bytes of its messages
  const arenas = new Map<number, SlabArena>() // channel id to the slabs its messages' bytes live in
  const pending = new Map<number, TerminalMessage[]>() // stored in this task, not yet in the lists
  let commitQueued = false
  let nextMessageId = 1

  function messagesOf(id: number): readonly TerminalMessage[] {
    return messagesByChannel.get(id) ?? EMPTY
  }

  /** Gives each of these channels its view and send settings, unless it has them already. */
  function createPrefs(ids: Iterable<number>): void {
    for (const id of ids) if (!prefs.has(id)) prefs.set(id, defaultViewPrefs())
  }

  /**
   * A channel's view and send settings; a read only, so views may call it from computed getters.
   * An id that no channel has gets settings of its own that nothing keeps.
   */
  function prefOf(id: number): ViewPrefs {
    return prefs.get(id) ?? defaultViewPrefs()
  }

  // A message of channel `channel`, its bytes copied into the channel's slabs (the event's own
  // bytes may be a view of a block the bridge fills again with the next delivery).
  function message(
    channel: number,
    dir: TerminalMessage['dir'],
    at: number,
    peer: string | null,
    bytes: Uint8Array | number[],
  ) {
    let arena = arenas.get(channel)
    if (!arena) arenas.set(channel, (arena = slabArena(MESSAGE_BYTES_LIMIT)))
    const id = nextMessageId++
    const stored: TerminalMessage = { id, dir, at, peer: peer ?? null, bytes: arena.place(bytes, id) }
    return stored
  }

  /**
   * A channel's list to keep beyond this task: its messages' bytes stay as they are until
   * `letGo` is called (once the list is no longer read; a list never let go only costs memory).
   */
  function keepList(id: number): { list: readonly TerminalMessage[]; letGo: () => void } {
    const list = messagesOf(id)
    const arena = arenas.get(id)
    const held = arena && list.length > 0 ? arena.hold(list[0].id, list[list.length - 1].id) : null
    return { list, letGo: held ?? (() => {}) }
  }

  // The one change of a channel's list per task: appended, then cut to the newest MESSAGE_LIMIT
  // messages holding at most MESSAGE_BYTES_LIMIT bytes.
  function replaceList(id: number, added: TerminalMessage[]) {
    const old = messagesOf(id)
    let held = heldBytes.get(id) ?? 0
    for (const m of added) held += m.bytes.length
    const count = old.length + added.length
    const at = (i: number) => (i < old.length ? old[i] : added[i - old.length])
    let drop = Math.max(0, count - MESSAGE_LIMIT)
    for (let i = 0; i < drop; i++) held -= at(i).bytes.length
    while (held > MESSAGE_BYTES_LIMIT && drop < count - 1) held -= at(drop++).bytes.length
    heldBytes.set(id, held)
    const list = drop >= old.length ? added.slice(drop - old.length) : old.slice(drop).concat(added)
    if (list.length > 0) arenas.get(id)?.release(list[0].id)
    messagesByChannel.set(id, markRaw(list))
  }

  function commit() {
    commitQueued = false
    for (const [id, added] of pending) {
      pending.delete(id) // before, so nothing is merged twice whatever happens next
      replaceList(id, added)
    }
  }

  // New messages wait for the end of the task, then join their list with everything else the
  // task stored.
  function store(id: number, added: TerminalMessage[]) {
    if (added.length === 0) return
    const waiting = pending.get(id)
    if (waiting) for (const m of added) waiting.push(m)
    else pending.set(id, added)
    if (!commitQueued) {
      commitQueued = true
      queueMicrotask(commit)
    }
  }

  /** Stores one message per frame; answers the batch's byte total and frame count. */
  function appendRxBatch(payload: RxBatchPayload): BatchTotals {
    let bytes = 0
    const added = payload.frames.map((frame) => {
      bytes += frame.bytes.length
      return message(payload.channelId, 'recv', frame.atMs, frame.peer, frame.bytes)
    })
    store(payload.channelId, added)
    return { bytes, packets: payload.frames.length }
  }

  /** Stores one sent message. */
  function appendTx(payload: TxPayload): void {
    store(payload.channelId, [message(payload.channelId, 'send', payload.atMs, payload.peer, payload.bytes)])
  }

  /** Empties one channel's message list. */
  function clear(id: number): void {
    pending.delete(id)
    if (messagesByChannel.has(id)) messagesByChannel.set(id, EMPTY)
    heldBytes.delete(id)
    arenas.delete(id) // its slabs stay with whoever still holds the old list
  }

  /** Drops the message lists of all channels. */
  function clearAll(): void {
    pending.clear()
    messagesByChannel.clear()
    heldBytes.clear()
    arenas.clear()
  }

  function draftOf(id: number): string {
    return drafts.get(id) ?? ''
  }

  function setDraft(id: number, text: string): void {
    drafts.set(id, text)
  }

  function historyOf(id: number): readonly HistoryEntry[] {
    return historyByChannel.get(id) ?? EMPTY_HISTORY
  }

  /** Remembers a send unless it repeats the last one; keeps the newest 50. */
  function pushHistory(id: number, entry: HistoryEntry): void {
    historyByChannel.set(id, remember(historyOf(id), entry))
  }

  return {
    messagesByChannel,
    prefs,
    drafts,
    historyByChannel,
    messagesOf,
    keepList,
    createPrefs,
    prefOf,
    appendRxBatch,
    appendTx,
    clear,
    clearAll,
    draftOf,
    setDraft,
    historyOf,
    pushHistory,
  }
})

// The traffic of every channel: received and sent chunks as the traffic view shows them.
// For now it answers the totals of what reaches it; the message lists, view preferences,
// drafts and send history come with the traffic view.
import { defineStore } from 'pinia'

/** One received chunk of a debug:rx payload. */
export interface RxFrame {
  atMs: number
  peer: string | null
  bytes: number[]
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
  bytes: number[]
}

/** Totals of one received batch. */
export interface BatchTotals {
  bytes: number
  packets: number
}

export const useTerminalStore = defineStore('terminal', () => {
  /** Stores one message per frame; answers the batch's byte total and frame count. */
  function appendRxBatch(payload: RxBatchPayload): BatchTotals {
    let bytes = 0
    for (const frame of payload.frames) bytes += frame.bytes.length
    return { bytes, packets: payload.frames.length }
  }

  /** Stores one sent message. */
  function appendTx(payload: TxPayload): void {
    void payload
  }

  /** Empties one channel's message list. */
  function clear(id: number): void {
    void id
  }

  /** Drops the message lists of all channels. */
  function clearAll(): void {}

  return { appendRxBatch, appendTx, clear, clearAll }
})

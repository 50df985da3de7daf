// The records of the traffic view and the send pane, and their defaults.
import { DEFAULT_LOOP_MS } from './intervals'

/** Direction of one message: received or sent. */
export type Direction = 'recv' | 'send'
/** How bytes are shown and typed. */
export type ByteMode = 'hex' | 'ascii'
/** End of line appended to sends. */
export type EolChoice = 'none' | 'cr' | 'lf' | 'crlf'
/** Checksum appended to hex sends by the backend. */
export type ChecksumChoice = 'none' | 'crc16-modbus' | 'sum8' | 'xor8'

/** One line of the traffic view. */
export interface TerminalMessage {
  /** Running number from 1, shared by all channels of the page. */
  id: number
  dir: Direction
  /** Milliseconds since the Unix epoch (the event's atMs). */
  at: number
  /** UDP peer or TCP-server client address; null when none. */
  peer: string | null
  bytes: Uint8Array
}

/** Per-channel view and send settings, kept while the page is open. */
export interface ViewPrefs {
  mode: ByteMode
  paused: boolean
  autoScroll: boolean
  txMode: ByteMode
  appendEol: EolChoice
  checksum: ChecksumChoice
  loopMs: number
}

/** One remembered send. */
export interface HistoryEntry {
  text: string
  mode: ByteMode
}

/** The settings a channel starts with. */
export function defaultViewPrefs(): ViewPrefs {
  return {
    mode: 'hex',
    paused: false,
    autoScroll: true,
    txMode: 'hex',
    appendEol: 'none',
    checksum: 'none',
    loopMs: DEFAULT_LOOP_MS,
  }
}

// The backend's commands and events as the page sees them: each command's arguments and answer,
// each event's payload. The command map mirrors the backend's command table; a unit test
// compares the two lists of names.
import type { ChannelType } from '../lib/channelRecord'
import type { PcapRecord } from '../lib/logExport'
import type { PeerPayload, ProgressPayload, StatePayload } from '../stores/channels'
import type { RxBatchPayload, TxPayload } from '../stores/terminal'

/** One serial port as the backend lists it. */
export interface SerialPortEntry {
  port_name: string
  description: string
}

/** The arguments of a command that takes none. */
type NoArgs = Record<string, never>

/** Every backend command: its arguments (by name) and what it answers. */
export interface CommandMap {
  open_channel: { args: { channelId: number; kind: ChannelType; uri: string }; answer: null }
  close_channel: { args: { channelId: number }; answer: null }
  send_bytes: { args: { channelId: number; bytes: number[]; target?: string | null }; answer: null }
  disconnect_client: { args: { channelId: number; clientId: number }; answer: null }
  start_loop_send: {
    args: { channelId: number; bytes: number[]; intervalMs: number; target?: string | null }
    answer: null
  }
  stop_loop_send: { args: { channelId: number }; answer: null }
  start_sequence_send: {
    args: { channelId: number; payloads: number[][]; intervalMs: number; target?: string | null }
    answer: null
  }
  send_file: {
    args: { channelId: number; path: string; chunkSize: number; intervalMs: number; target?: string | null }
    answer: null
  }
  cancel_file: { args: { channelId: number }; answer: null }
  channel_local_addr: { args: { channelId: number }; answer: string | null }
  write_text_file: { args: { path: string; content: string }; answer: null }
  read_text_file: { args: { path: string }; answer: string }
  compute_checksum: { args: { bytes: number[]; kind: string }; answer: number[] }
  list_serial_ports: { args: NoArgs; answer: SerialPortEntry[] }
  export_pcap: { args: { path: string; records: PcapRecord[] }; answer: null }
  update_check: {
    args: { base?: string | null; product: string; channel: string; current: string }
    answer: unknown
  }
  update_download: {
    args: { url: string; sha256: string; filename: string; size?: number | null }
    answer: string
  }
  update_apply: { args: { newPath: string }; answer: null }
  update_reveal: { args: { path: string }; answer: null }
  update_open: { args: { url: string }; answer: null }
  update_platform: { args: NoArgs; answer: string }
}

export type CommandName = keyof CommandMap
export type CommandArgs<K extends CommandName> = CommandMap[K]['args']
export type CommandAnswer<K extends CommandName> = CommandMap[K]['answer']

/** A command's arguments as a call takes them: left out when the command takes none. */
export type ArgsParam<K extends CommandName> = CommandArgs<K> extends NoArgs ? [args?: NoArgs] : [args: CommandArgs<K>]

/** Calls one backend command. */
export type Invoke = <K extends CommandName>(cmd: K, ...args: ArgsParam<K>) => Promise<CommandAnswer<K>>

/** Every event the backend sends the page, with its payload. */
export interface EventMap {
  'debug:rx': RxBatchPayload
  'debug:tx': TxPayload
  'debug:state': StatePayload
  'debug:peer': PeerPayload
  'debug:progress': ProgressPayload
  'update:progress': { downloaded: number; total: number }
}

export type EventName = keyof EventMap

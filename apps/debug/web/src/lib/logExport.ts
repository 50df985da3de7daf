// The traffic log and the pcap export: file names, dialog filters, line form and records.

import { formatBytes, formatClock, formatDate } from './bytesFormat'
import type { ByteMode, TerminalMessage } from './traffic'

/** A dialog filter, as the shell's dialogs take it. */
export interface FileFilter {
  name: string
  extensions: string[]
}

export const LOG_FILTERS: FileFilter[] = [{ name: 'Debug Log', extensions: ['log', 'txt'] }]
export const PCAP_FILTERS: FileFilter[] = [{ name: 'pcap', extensions: ['pcap'] }]

/** "debug-" + the channel name with every run of other than [A-Za-z0-9_-] made one "_" + extension. */
export function exportFileName(channelName: string, extension: 'log' | 'pcap'): string {
  return `debug-${channelName.replace(/[^A-Za-z0-9_-]+/g, '_')}.${extension}`
}

/** One log line: local date and time, RX/TX, the peer or "-", the bytes in `mode`. */
export function logLine(message: TerminalMessage, mode: ByteMode): string {
  const badge = message.dir === 'recv' ? 'RX' : 'TX'
  const peer = message.peer ? message.peer : '-'
  return `${formatDate(message.at)} ${formatClock(message.at)} ${badge} ${peer} ${formatBytes(message.bytes, mode)}`
}

/** The whole log: one line per message, oldest first, joined by "\n", with a final "\n". */
export function logText(messages: readonly TerminalMessage[], mode: ByteMode): string {
  return messages.map((m) => logLine(m, mode)).join('\n') + '\n'
}

/** One record of export_pcap. */
export interface PcapRecord {
  atMs: number
  dir: 'recv' | 'send'
  peer: string | null
  bytes: number[]
}

/** The export_pcap records of the messages, oldest first. */
export function pcapRecords(messages: readonly TerminalMessage[]): PcapRecord[] {
  return messages.map((m) => ({ atMs: m.at, dir: m.dir, peer: m.peer ?? null, bytes: Array.from(m.bytes) }))
}

// How a channel is summed up in the list, the filter and the status bar.
import type { ChannelGroups, ChannelStatus } from './channelRecord'

type Summarised = ChannelGroups & { type: string }

/** The address of a channel: serial port and baud rate, or host:port of its group. */
export function addressSummary(channel: Summarised): string {
  switch (channel.type) {
    case 'tcp-client':
      return `${channel.tcpClient.host}:${channel.tcpClient.port}`
    case 'tcp-server':
      return `${channel.tcpServer.host}:${channel.tcpServer.port}`
    case 'udp':
      return `${channel.udp.host}:${channel.udp.port}`
    default:
      return `${channel.serial.port} · ${channel.serial.baudRate}`
  }
}

const PARITY_LETTER: Record<string, string> = { none: 'N', even: 'E' }

/** The endpoint as the status bar shows it, e.g. "/dev/ttyUSB0 9600/8N1" or "listen 0.0.0.0:502". */
export function endpointSummary(channel: Summarised): string {
  switch (channel.type) {
    case 'tcp-client':
      return `→ ${channel.tcpClient.host}:${channel.tcpClient.port}`
    case 'tcp-server':
      return `listen ${channel.tcpServer.host}:${channel.tcpServer.port}`
    case 'udp':
      return `bind ${channel.udp.host}:${channel.udp.port}`
    default: {
      const s = channel.serial
      return `${s.port} ${s.baudRate}/${s.dataBits}${PARITY_LETTER[s.parity] ?? 'O'}${s.stopBits}`
    }
  }
}

/** A byte count: "1023B", "1.5KB", "1.00MB". */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n}B`
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)}KB`
  return `${(n / (1024 * 1024)).toFixed(2)}MB`
}

/** A status choice of the filter: one status, or every one. */
export type StatusChoice = ChannelStatus | 'all'

type Filterable = Summarised & { name: string; status: string }

/** What the filter looks in: a channel's name, type and address summary, in lower case. */
export function searchFields(channel: Filterable): string[] {
  return [String(channel.name), channel.type, addressSummary(channel)].map((field) => field.toLowerCase())
}

/**
 * The positions, in list order, of the channels the filter shows: those whose search fields
 * hold the trimmed, lower-case text (any, when it is empty) and whose status is the chosen one
 * (any, for "all"). The fields and statuses are asked for only when the filter needs them, so
 * a list kept with them at hand answers a key without reading a record.
 */
export function shownPositions(
  count: number,
  text: string,
  status: StatusChoice,
  fieldsOf: () => readonly (readonly string[])[],
  statusesOf: () => readonly string[],
): number[] {
  const needle = text.trim().toLowerCase()
  const fields = needle ? fieldsOf() : null
  const statuses = status !== 'all' ? statusesOf() : null
  const shown: number[] = []
  for (let at = 0; at < count; at++) {
    if (statuses && statuses[at] !== status) continue
    if (fields && !fields[at].some((field) => field.includes(needle))) continue
    shown.push(at)
  }
  return shown
}

/** The channels, in list order, whose name, type or address holds the text and whose status matches. */
export function filterChannels<T extends Filterable>(channels: readonly T[], text: string, status: StatusChoice): T[] {
  const at = shownPositions(
    channels.length,
    text,
    status,
    () => channels.map(searchFields),
    () => channels.map((channel) => channel.status),
  )
  return at.map((position) => channels[position])
}

/** True when a channel's card shows an error line: an error state with a text. */
export function showsErrorLine(channel: { status: string; error: string | null }): boolean {
  return channel.status === 'error' && !!channel.error
}

/** Status styles: the class of the dot and badge, and whether the dot pulses. */
export function statusStyle(status: string): { tone: string; pulse: boolean } {
  switch (status) {
    case 'open':
      return { tone: 'ok', pulse: false }
    case 'connecting':
      return { tone: 'warn', pulse: true }
    case 'error':
      return { tone: 'error', pulse: false }
    default:
      return { tone: 'mute', pulse: false }
  }
}

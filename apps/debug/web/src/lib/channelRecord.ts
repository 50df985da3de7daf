// The page's channel records: their shape, their defaults and how a stored record is completed.
import { storedEntries, type MultiSendEntry } from './multiSend'

export type ChannelType = 'serial' | 'tcp-client' | 'tcp-server' | 'udp'
export type ChannelStatus = 'closed' | 'connecting' | 'open' | 'error'
export type Parity = 'none' | 'even' | 'odd'
export type FlowControl = 'none' | 'rtscts' | 'xonxoff'

export const CHANNEL_TYPES: readonly ChannelType[] = ['serial', 'tcp-client', 'tcp-server', 'udp']

export interface SerialParams {
  port: string
  baudRate: number
  dataBits: number
  stopBits: number
  parity: Parity
  flowControl: FlowControl
}

export interface TcpClientParams {
  host: string
  port: number
  connectTimeoutMs: number
  readTimeoutMs: number
  writeTimeoutMs: number
  nodelay: boolean
  keepalive: boolean
  sendBuffer: number
  recvBuffer: number
}

export interface TcpServerParams {
  host: string
  port: number
  maxConnections: number
  nodelay: boolean
  keepalive: boolean
  sendBuffer: number
  recvBuffer: number
}

export interface UdpParams {
  host: string
  port: number
  peer: string
  broadcast: boolean
  multicast: boolean
  multicastTtl: number
  multicastLoopback: boolean
}

export type { MultiSendEntry }

/** Page-side traffic counters of one channel. */
export interface ChannelStats {
  rxBytes: number
  txBytes: number
  rxPackets: number
  txPackets: number
}

export interface ChannelRecord {
  id: number
  name: string
  type: ChannelType
  serial: SerialParams
  tcpClient: TcpClientParams
  tcpServer: TcpServerParams
  udp: UdpParams
  multiSend: MultiSendEntry[]
  status: ChannelStatus
  error: string | null
  stats: ChannelStats
}

/** The four parameter groups of a record, by field name. */
export interface ChannelGroups {
  serial: SerialParams
  tcpClient: TcpClientParams
  tcpServer: TcpServerParams
  udp: UdpParams
}

export type GroupName = keyof ChannelGroups
export const GROUP_NAMES: readonly GroupName[] = ['serial', 'tcpClient', 'tcpServer', 'udp']

/** The serial port a new channel starts on, by the platform the user agent names. */
export function defaultSerialPort(userAgent: string = globalThis.navigator?.userAgent ?? ''): string {
  const agent = userAgent.toLowerCase()
  if (agent.includes('windows')) return 'COM1'
  if (agent.includes('mac')) return '/dev/tty.usbserial'
  return '/dev/ttyUSB0'
}

// The key order of each group is the order in which its fields are written to storage.
export function defaultSerial(): SerialParams {
  return { port: defaultSerialPort(), baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' }
}

export function defaultTcpClient(): TcpClientParams {
  return {
    host: '127.0.0.1',
    port: 502,
    connectTimeoutMs: 5000,
    readTimeoutMs: 0,
    writeTimeoutMs: 0,
    nodelay: true,
    keepalive: true,
    sendBuffer: 0,
    recvBuffer: 0,
  }
}

export function defaultTcpServer(): TcpServerParams {
  return {
    host: '0.0.0.0',
    port: 502,
    maxConnections: 32,
    nodelay: true,
    keepalive: true,
    sendBuffer: 0,
    recvBuffer: 0,
  }
}

export function defaultUdp(): UdpParams {
  return {
    host: '0.0.0.0',
    port: 5000,
    peer: '',
    broadcast: false,
    multicast: false,
    multicastTtl: 1,
    multicastLoopback: true,
  }
}

export function defaultGroups(): ChannelGroups {
  return { serial: defaultSerial(), tcpClient: defaultTcpClient(), tcpServer: defaultTcpServer(), udp: defaultUdp() }
}

export function zeroStats(): ChannelStats {
  return { rxBytes: 0, txBytes: 0, rxPackets: 0, txPackets: 0 }
}

/** True for a channel id: a positive safe integer. */
export const isChannelId = (id: unknown): id is number => Number.isSafeInteger(id) && (id as number) > 0

/** True for a plain object (not null, not a list). */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The texts an enumerated field may hold; every other known field must have its default's type.
const CHOICES: Partial<Record<GroupName, Record<string, readonly string[]>>> = {
  serial: { parity: ['none', 'even', 'odd'], flowControl: ['none', 'rtscts', 'xonxoff'] },
}

// Deeper than this, a further stored key of a group is left out: writing the group back (or
// showing it) would overflow the stack long before any real setting gets near it.
const MAX_FURTHER_DEPTH = 64

/** True when `value` nests lists and objects at most `limit` levels deep; walked without recursion. */
export function nestsWithin(value: unknown, limit: number): boolean {
  const pending: [unknown, number][] = [[value, 0]]
  while (pending.length > 0) {
    const [item, depth] = pending.pop()!
    if (typeof item !== 'object' || item === null) continue
    if (depth >= limit) return false
    for (const child of Object.values(item)) pending.push([child, depth + 1])
  }
  return true
}

// A stored value fits a known field when it has the default's type (a finite number for a
// number) and, for an enumerated field, is one of its texts.
function fitsField(value: unknown, fallback: unknown, choices: readonly string[] | undefined): boolean {
  if (choices) return typeof value === 'string' && choices.includes(value)
  if (typeof fallback === 'number') return typeof value === 'number' && Number.isFinite(value)
  return typeof value === typeof fallback
}

// One group: its defaults' keys first, each the stored value when it fits, then the further
// stored keys as they are. `defaults` is only read.
function storedGroup(name: GroupName, given: unknown, defaults: ChannelGroups): Record<string, unknown> {
  const fallbacks = defaults[name] as unknown as Record<string, unknown>
  const group: Record<string, unknown> = { ...fallbacks }
  if (!isPlainObject(given)) return group
  const choices = CHOICES[name] ?? {}
  for (const key of Object.keys(given)) {
    const value = given[key]
    if (Object.hasOwn(fallbacks, key)) {
      if (fitsField(value, fallbacks[key], choices[key])) group[key] = value
    } else if (nestsWithin(value, MAX_FURTHER_DEPTH)) {
      // Defined, not assigned, so a stored "__proto__" stays a plain key.
      Object.defineProperty(group, key, { value, enumerable: true, writable: true, configurable: true })
    }
  }
  return group
}

/** True for one of the four channel kinds. */
export function isChannelType(value: unknown): value is ChannelType {
  return typeof value === 'string' && (CHANNEL_TYPES as readonly string[]).includes(value)
}

/**
 * Completes a stored record, every persisted field checked against its type: `name` a text
 * (else "Channel {id}"), `type` one of the four kinds (else "serial", the kind a new channel
 * gets, so the record and its settings stay and can be mended in the dialog); each group is its
 * defaults, field by field the stored value where it fits (see fitsField), then further stored
 * keys; `multiSend` is the stored list read by the entries' import rules, or an empty one.
 * Every other stored field is kept as it is. Status and counters are not touched. A list is
 * read with one `defaults` for all its records (they are copied, never changed).
 */
export function normalizeChannel<T extends Record<string, unknown>>(
  stored: T,
  defaults: ChannelGroups = defaultGroups(),
): T & { name: string; type: ChannelType } & ChannelGroups & { multiSend: MultiSendEntry[] } {
  const groups = {} as Record<GroupName, unknown>
  for (const name of GROUP_NAMES) groups[name] = storedGroup(name, stored[name], defaults)
  const name = typeof stored.name === 'string' ? stored.name : `Channel ${String(stored.id)}`
  const type = isChannelType(stored.type) ? stored.type : 'serial'
  // One without a string text is left out, so the multi-send panel never meets an entry it cannot show.
  const multiSend = storedEntries(stored.multiSend)
  return { ...stored, name, type, ...(groups as unknown as ChannelGroups), multiSend }
}

/** The record as it starts after a load or a create: closed, no error, zero counters. */
export function withFreshState<T extends object>(record: T): T & Pick<ChannelRecord, 'status' | 'error' | 'stats'> {
  return { ...record, status: 'closed', error: null, stats: zeroStats() }
}

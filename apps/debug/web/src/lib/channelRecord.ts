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

/** True for a plain object (not null, not a list). */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/**
 * Completes a stored record: each group is its defaults overlaid field by field with the stored
 * fields (defaults' keys first, then further stored keys); `multiSend` is the stored list (read
 * by the entries' import rules) or an empty one; every other stored field is kept as it is. Status and counters are not touched.
 */
export function normalizeChannel<T extends Record<string, unknown>>(
  stored: T,
): T & ChannelGroups & { multiSend: MultiSendEntry[] } {
  const defaults = defaultGroups()
  const groups = {} as Record<GroupName, unknown>
  for (const name of GROUP_NAMES) {
    const given = stored[name]
    groups[name] = isPlainObject(given) ? { ...defaults[name], ...given } : defaults[name]
  }
  // Stored entries are read by the import rules: one without a string text is left out, so the
  // multi-send panel never meets an entry it cannot show.
  const multiSend = storedEntries(stored.multiSend)
  return { ...stored, ...(groups as unknown as ChannelGroups), multiSend }
}

/** The record as it starts after a load or a create: closed, no error, zero counters. */
export function withFreshState<T extends object>(record: T): T & Pick<ChannelRecord, 'status' | 'error' | 'stats'> {
  return { ...record, status: 'closed', error: null, stats: zeroStats() }
}

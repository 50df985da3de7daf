// The channel dialog's flat form: filled from a record, checked for the chosen type, and turned
// back into the four parameter groups with every value raised to its minimum.
import {
  defaultGroups,
  type ChannelGroups,
  type ChannelType,
  type FlowControl,
  type Parity,
  type SerialParams,
} from './channelRecord'

/** A number field as the form holds it: a number, or the text typed when it is not one. */
export type NumberField = number | string

export interface ChannelForm {
  name: string
  type: ChannelType
  port: string
  baudRate: NumberField
  dataBits: number
  stopBits: number
  parity: Parity
  flowControl: FlowControl
  tcHost: string
  tcPort: NumberField
  tcConnectTimeoutMs: NumberField
  tcReadTimeoutMs: NumberField
  tcWriteTimeoutMs: NumberField
  tcNodelay: boolean
  tcKeepalive: boolean
  tcSendBuffer: NumberField
  tcRecvBuffer: NumberField
  tsHost: string
  tsPort: NumberField
  tsMaxConnections: NumberField
  tsNodelay: boolean
  tsKeepalive: boolean
  tsSendBuffer: NumberField
  tsRecvBuffer: NumberField
  udpHost: string
  udpPort: NumberField
  udpPeer: string
  udpBroadcast: boolean
  udpMulticast: boolean
  udpMulticastTtl: NumberField
  udpMulticastLoopback: boolean
}

/** The form's fields that each type's fieldset of the dialog edits. */
export const FIELDSET_KEYS = {
  serial: ['port', 'baudRate', 'dataBits', 'stopBits', 'parity', 'flowControl'],
  'tcp-client': [
    'tcHost',
    'tcPort',
    'tcConnectTimeoutMs',
    'tcReadTimeoutMs',
    'tcWriteTimeoutMs',
    'tcNodelay',
    'tcKeepalive',
    'tcSendBuffer',
    'tcRecvBuffer',
  ],
  'tcp-server': ['tsHost', 'tsPort', 'tsMaxConnections', 'tsNodelay', 'tsKeepalive', 'tsSendBuffer', 'tsRecvBuffer'],
  udp: ['udpHost', 'udpPort', 'udpPeer', 'udpBroadcast', 'udpMulticast', 'udpMulticastTtl', 'udpMulticastLoopback'],
} as const satisfies Record<ChannelType, readonly (keyof ChannelForm)[]>

/** The fields of one type's fieldset. */
export type FieldsetFields<T extends ChannelType> = Pick<ChannelForm, (typeof FIELDSET_KEYS)[T][number]>

/** A copy of the fields of one type's fieldset out of the form. */
export function fieldsetFields<T extends ChannelType>(form: ChannelForm, type: T): FieldsetFields<T> {
  const keys: readonly (keyof ChannelForm)[] = FIELDSET_KEYS[type]
  return Object.fromEntries(keys.map((key) => [key, form[key]])) as FieldsetFields<T>
}

/** What the dialog reads of a record. */
export type FormSource = ChannelGroups & { name: string; type: ChannelType }

/** The form of an existing channel. */
export function formFromChannel(channel: FormSource): ChannelForm {
  const { serial, tcpClient: tc, tcpServer: ts, udp } = channel
  return {
    name: channel.name,
    type: channel.type,
    port: serial.port,
    baudRate: serial.baudRate,
    dataBits: serial.dataBits,
    stopBits: serial.stopBits,
    parity: serial.parity,
    flowControl: serial.flowControl,
    tcHost: tc.host,
    tcPort: tc.port,
    tcConnectTimeoutMs: tc.connectTimeoutMs,
    tcReadTimeoutMs: tc.readTimeoutMs,
    tcWriteTimeoutMs: tc.writeTimeoutMs,
    tcNodelay: tc.nodelay,
    tcKeepalive: tc.keepalive,
    tcSendBuffer: tc.sendBuffer,
    tcRecvBuffer: tc.recvBuffer,
    tsHost: ts.host,
    tsPort: ts.port,
    tsMaxConnections: ts.maxConnections,
    tsNodelay: ts.nodelay,
    tsKeepalive: ts.keepalive,
    tsSendBuffer: ts.sendBuffer,
    tsRecvBuffer: ts.recvBuffer,
    udpHost: udp.host,
    udpPort: udp.port,
    udpPeer: udp.peer,
    udpBroadcast: udp.broadcast,
    udpMulticast: udp.multicast,
    udpMulticastTtl: udp.multicastTtl,
    udpMulticastLoopback: udp.multicastLoopback,
  }
}

/** The form of a new channel: no name, serial, an empty port, every other field at its default. */
export function newChannelForm(): ChannelForm {
  const groups = defaultGroups()
  groups.serial.port = ''
  return formFromChannel({ name: '', type: 'serial', ...groups })
}

/** The text key of the first failed check of the chosen type, or null when it passes. */
export function validateForm(form: ChannelForm): 'dlg.invalidBaud' | 'dlg.invalidNet' | null {
  const blank = (text: string) => String(text ?? '').trim() === ''
  switch (form.type) {
    case 'serial': {
      const baud = Number(form.baudRate)
      return Number.isInteger(baud) && baud > 0 ? null : 'dlg.invalidBaud'
    }
    case 'tcp-client':
      return !blank(form.tcHost) && isValidPort(form.tcPort) ? null : 'dlg.invalidNet'
    case 'tcp-server':
      return !blank(form.tsHost) && isValidPort(form.tsPort) && Number(form.tsMaxConnections) >= 1
        ? null
        : 'dlg.invalidNet'
    case 'udp':
      return !blank(form.udpHost) && isValidPort(form.udpPort) ? null : 'dlg.invalidNet'
    default:
      return null
  }
}

/** A port taken as a number: an integer from 1 to 65535. */
export function isValidPort(port: NumberField): boolean {
  const n = Number(port)
  return Number.isInteger(n) && n >= 1 && n <= 65535
}

/**
 * A number field as a number: an empty or non-numeric field takes `fallback` (the field's
 * default) before any clamp, so no NaN reaches a record or the backend.
 */
export function numberOr(value: NumberField, fallback: number): number {
  if (typeof value === 'string' && value.trim() === '') return fallback
  const n = Number(value)
  return Number.isFinite(n) ? n : fallback
}

const atLeast = (min: number, value: NumberField, fallback: number) => Math.max(min, numberOr(value, fallback))

/** The four groups built from the form, whatever the type; `defaultPort` fills an empty serial port. */
export function groupsFromForm(form: ChannelForm, defaultPort: string): ChannelGroups {
  const d = defaultGroups()
  const baud = numberOr(form.baudRate, 0)
  const serial: SerialParams = {
    port: form.port.trim() || defaultPort,
    baudRate: baud === 0 ? d.serial.baudRate : baud,
    dataBits: form.dataBits,
    stopBits: form.stopBits,
    parity: form.parity,
    flowControl: form.flowControl,
  }
  return {
    serial,
    tcpClient: {
      host: form.tcHost.trim(),
      port: numberOr(form.tcPort, d.tcpClient.port),
      connectTimeoutMs: atLeast(100, form.tcConnectTimeoutMs, d.tcpClient.connectTimeoutMs),
      readTimeoutMs: atLeast(0, form.tcReadTimeoutMs, d.tcpClient.readTimeoutMs),
      writeTimeoutMs: atLeast(0, form.tcWriteTimeoutMs, d.tcpClient.writeTimeoutMs),
      nodelay: form.tcNodelay,
      keepalive: form.tcKeepalive,
      sendBuffer: atLeast(0, form.tcSendBuffer, d.tcpClient.sendBuffer),
      recvBuffer: atLeast(0, form.tcRecvBuffer, d.tcpClient.recvBuffer),
    },
    tcpServer: {
      host: form.tsHost.trim(),
      port: numberOr(form.tsPort, d.tcpServer.port),
      maxConnections: atLeast(1, form.tsMaxConnections, d.tcpServer.maxConnections),
      nodelay: form.tsNodelay,
      keepalive: form.tsKeepalive,
      sendBuffer: atLeast(0, form.tsSendBuffer, d.tcpServer.sendBuffer),
      recvBuffer: atLeast(0, form.tsRecvBuffer, d.tcpServer.recvBuffer),
    },
    udp: {
      host: form.udpHost.trim(),
      port: numberOr(form.udpPort, d.udp.port),
      peer: form.udpPeer.trim(),
      broadcast: form.udpBroadcast,
      multicast: form.udpMulticast,
      multicastTtl: Math.min(255, atLeast(1, form.udpMulticastTtl, d.udp.multicastTtl)),
      multicastLoopback: form.udpMulticastLoopback,
    },
  }
}

/** The baud rates offered, with the current one added at the end when it is another positive integer. */
export const BAUD_RATES = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200] as const

export function baudChoices(current: NumberField): number[] {
  const n = Number(current)
  const choices: number[] = [...BAUD_RATES]
  if (Number.isInteger(n) && n > 0 && !choices.includes(n)) choices.push(n)
  return choices
}

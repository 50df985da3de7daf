import { describe, expect, it } from 'vitest'
import { addressSummary, endpointSummary, filterChannels, formatBytes } from '../../src/lib/channelView'
import { defaultGroups, type ChannelType } from '../../src/lib/channelRecord'

function channel(name: string, type: ChannelType, status = 'closed', patch: Record<string, object> = {}) {
  const groups = defaultGroups()
  groups.serial.port = '/dev/ttyUSB0'
  for (const [key, fields] of Object.entries(patch)) Object.assign(groups[key as keyof typeof groups], fields)
  return { name, type, status, ...groups }
}

describe('summaries', () => {
  it.each([
    [channel('s', 'serial'), '/dev/ttyUSB0 · 9600', '/dev/ttyUSB0 9600/8N1'],
    [
      channel('s', 'serial', 'closed', { serial: { parity: 'even', stopBits: 2 } }),
      '/dev/ttyUSB0 · 9600',
      '/dev/ttyUSB0 9600/8E2',
    ],
    [
      channel('s', 'serial', 'closed', { serial: { parity: 'odd', dataBits: 7 } }),
      '/dev/ttyUSB0 · 9600',
      '/dev/ttyUSB0 9600/7O1',
    ],
    [channel('c', 'tcp-client'), '127.0.0.1:502', '→ 127.0.0.1:502'],
    [
      channel('s', 'tcp-server', 'closed', { tcpServer: { host: '[::]', port: 9000 } }),
      '[::]:9000',
      'listen [::]:9000',
    ],
    [channel('u', 'udp'), '0.0.0.0:5000', 'bind 0.0.0.0:5000'],
  ])('%#: %s / %s', (record, address, endpoint) => {
    expect(addressSummary(record)).toBe(address)
    expect(endpointSummary(record)).toBe(endpoint)
  })
})

describe('formatBytes', () => {
  it.each([
    [0, '0B'],
    [1023, '1023B'],
    [1024, '1.0KB'],
    [1536, '1.5KB'],
    [1048575, '1024.0KB'],
    [1048576, '1.00MB'],
    [5 * 1048576 + 1, '5.00MB'],
  ])('%d bytes show as %s', (n, text) => {
    expect(formatBytes(n)).toBe(text)
  })
})

describe('filterChannels', () => {
  const list = [
    channel('Bench PSU', 'serial', 'open'),
    channel('PLC', 'tcp-client', 'error', { tcpClient: { host: '192.168.1.20' } }),
    channel('Listener', 'tcp-server', 'open', { tcpServer: { host: '192.168.1.5' } }),
    channel('Sensors', 'udp', 'connecting'),
  ]
  it.each([
    ['', 'all', ['Bench PSU', 'PLC', 'Listener', 'Sensors']],
    ['   ', 'all', ['Bench PSU', 'PLC', 'Listener', 'Sensors']],
    ['TCP', 'all', ['PLC', 'Listener']],
    ['  psu ', 'all', ['Bench PSU']],
    ['192.168.1', 'all', ['PLC', 'Listener']],
    ['192.168.1', 'error', ['PLC']],
    ['ttyusb0', 'all', ['Bench PSU']],
    ['', 'open', ['Bench PSU', 'Listener']],
    ['', 'closed', []],
    ['nothing', 'all', []],
  ] as const)('%j with %s', (text, status, names) => {
    expect(filterChannels(list, text, status).map((c) => c.name)).toEqual(names)
  })
})

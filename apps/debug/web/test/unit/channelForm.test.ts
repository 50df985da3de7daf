import { describe, expect, it } from 'vitest'
import { defaultGroups } from '../../src/lib/channelRecord'
import {
  baudChoices,
  formFromChannel,
  groupsFromForm,
  newChannelForm,
  validateForm,
  type ChannelForm,
} from '../../src/lib/channelForm'

const form = (fields: Partial<ChannelForm>): ChannelForm => ({ ...newChannelForm(), ...fields })

describe('validateForm', () => {
  it.each([
    ['serial with a default baud', { type: 'serial' }, null],
    ['serial baud 0', { type: 'serial', baudRate: 0 }, 'dlg.invalidBaud'],
    ['serial baud 9600.5', { type: 'serial', baudRate: 9600.5 }, 'dlg.invalidBaud'],
    ['serial baud text', { type: 'serial', baudRate: 'fast' }, 'dlg.invalidBaud'],
    ['TCP client defaults', { type: 'tcp-client' }, null],
    ['TCP client port 0', { type: 'tcp-client', tcPort: 0 }, 'dlg.invalidNet'],
    ['TCP client port 70000', { type: 'tcp-client', tcPort: 70000 }, 'dlg.invalidNet'],
    ['TCP client port 65535 typed', { type: 'tcp-client', tcPort: '65535' }, null],
    ['TCP client empty port', { type: 'tcp-client', tcPort: '' }, 'dlg.invalidNet'],
    ['TCP client port 80.5', { type: 'tcp-client', tcPort: 80.5 }, 'dlg.invalidNet'],
    ['TCP client blank host', { type: 'tcp-client', tcHost: '   ' }, 'dlg.invalidNet'],
    ['TCP server zero connections', { type: 'tcp-server', tsMaxConnections: 0 }, 'dlg.invalidNet'],
    ['TCP server empty connections', { type: 'tcp-server', tsMaxConnections: '' }, 'dlg.invalidNet'],
    ['TCP server blank bind address', { type: 'tcp-server', tsHost: '' }, 'dlg.invalidNet'],
    ['UDP port 0', { type: 'udp', udpPort: 0 }, 'dlg.invalidNet'],
    ['UDP blank host', { type: 'udp', udpHost: ' ' }, 'dlg.invalidNet'],
    // Only the chosen type is checked.
    ['TCP client with a bad hidden UDP port and baud', { type: 'tcp-client', udpPort: 70000, baudRate: 0 }, null],
  ] as const)('%s', (_, fields, expected) => {
    expect(validateForm(form(fields as Partial<ChannelForm>))).toBe(expected)
  })
})

describe('groupsFromForm', () => {
  it.each([
    ['connect time-out 20 is raised to 100', { tcConnectTimeoutMs: 20 }, 'tcpClient', 'connectTimeoutMs', 100],
    ['TTL 300 is lowered to 255', { udpMulticastTtl: 300 }, 'udp', 'multicastTtl', 255],
    ['TTL 0 is raised to 1', { udpMulticastTtl: 0 }, 'udp', 'multicastTtl', 1],
    ['negative read time-out is 0', { tcReadTimeoutMs: -5 }, 'tcpClient', 'readTimeoutMs', 0],
    ['zero connections is 1', { tsMaxConnections: 0 }, 'tcpServer', 'maxConnections', 1],
    ['a fraction is passed on', { tcWriteTimeoutMs: 250.5 }, 'tcpClient', 'writeTimeoutMs', 250.5],
    ['a port typed as text becomes its number', { tcPort: '8080' }, 'tcpClient', 'port', 8080],
    // Empty or non-numeric fields used to pass NaN through the clamp (sent as null).
    ['empty connect time-out takes its default', { tcConnectTimeoutMs: '' }, 'tcpClient', 'connectTimeoutMs', 5000],
    ['text in a buffer takes its default', { tsSendBuffer: 'lots' }, 'tcpServer', 'sendBuffer', 0],
    ['empty connections take the default', { tsMaxConnections: '' }, 'tcpServer', 'maxConnections', 32],
    ['empty TTL takes the default', { udpMulticastTtl: '' }, 'udp', 'multicastTtl', 1],
    ['an empty hidden port takes the default', { udpPort: '' }, 'udp', 'port', 5000],
    ['baud 0 is 9600', { baudRate: 0 }, 'serial', 'baudRate', 9600],
    ['baud text is 9600', { baudRate: 'x' }, 'serial', 'baudRate', 9600],
    ['an empty serial port takes the default port', { port: '  ' }, 'serial', 'port', '/dev/ttyTEST'],
    ['a serial port is trimmed', { port: ' /dev/ttyS3 ' }, 'serial', 'port', '/dev/ttyS3'],
    ['hosts and the peer are trimmed', { udpPeer: ' 10.0.0.2:7000 ' }, 'udp', 'peer', '10.0.0.2:7000'],
  ] as const)('%s', (_, fields, group, field, expected) => {
    const groups = groupsFromForm(form(fields as Partial<ChannelForm>), '/dev/ttyTEST')
    expect((groups[group] as unknown as Record<string, unknown>)[field]).toBe(expected)
  })

  it('no field of any group is NaN whatever the number fields hold', () => {
    const numberFields = Object.entries(newChannelForm())
      .filter(([, v]) => typeof v === 'number')
      .map(([k]) => k)
    const broken = Object.fromEntries(numberFields.map((k) => [k, 'abc'])) as Partial<ChannelForm>
    const text = JSON.stringify(groupsFromForm(form({ ...broken, dataBits: 8, stopBits: 1 }), '/dev/x'))
    expect(text).not.toContain('null')
  })

  it('a channel round-trips through its form unchanged', () => {
    const groups = defaultGroups()
    groups.udp = { ...groups.udp, peer: 'p:1', multicast: true, multicastTtl: 9 }
    const channel = { name: 'n', type: 'udp' as const, ...groups }
    expect(groupsFromForm(formFromChannel(channel), '/dev/other')).toEqual(groups)
  })
})

describe('baudChoices', () => {
  it.each([
    [9600, [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]],
    [250000, [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 250000]],
    ['250000', [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 250000]],
    [0, [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]],
    [1.5, [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]],
  ])('%j', (current, choices) => {
    expect(baudChoices(current)).toEqual(choices)
  })
})

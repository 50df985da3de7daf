import { describe, expect, it } from 'vitest'
import { defaultGroups, defaultSerialPort, normalizeChannel, type ChannelRecord } from '../../src/lib/channelRecord'
import { fromStoredList, loadChannels, serializeChannels } from '../../src/lib/channelStorage'
import { filterChannels } from '../../src/lib/channelView'
import { formFromChannel, groupsFromForm } from '../../src/lib/channelForm'
import { parseProject } from '../../src/lib/projectFile'

describe('loadChannels', () => {
  it.each([
    ['absent', null],
    ['empty', ''],
    ['not JSON', '[{"id":1,'],
    ['not a list', '{"id":1}'],
    ['a JSON text', '"x"'],
  ])('%s gives no channels and next id 1', (_, text) => {
    expect(loadChannels(text)).toEqual({ channels: [], nextId: 1 })
  })

  it.each([
    ['ids 3 and 7: next is 8', '[{"id":3},{"id":7}]', [3, 7], 8],
    // Each of these made the page fail to start or gave two records one backend channel.
    ['non-objects are skipped', '[null,5,"x",[1],{"id":2},true]', [2], 3],
    ['a missing id takes the next free one', '[{"id":4},{"name":"a"}]', [4, 5], 6],
    ['a repeated id takes the next free one', '[{"id":2},{"id":2},{"id":1}]', [2, 3, 1], 4],
    [
      'ids that are not positive safe integers',
      '[{"id":"3"},{"id":0},{"id":-1},{"id":1.5},{"id":1e300},{"id":6}]',
      [7, 8, 9, 10, 11, 6],
      12,
    ],
    ['only broken ids', '[{"id":"a"},{"id":null}]', [1, 2], 3],
  ])('%s', (_, text, expected, nextId) => {
    const loaded = loadChannels(text)
    expect(loaded.channels.map((c) => c.id)).toEqual(expected)
    expect(loaded.nextId).toBe(nextId)
  })

  it('completes each record with defaults and starts it closed with zero counters', () => {
    const [channel] = loadChannels(
      JSON.stringify([
        {
          id: 1,
          name: 'plc',
          type: 'udp',
          udp: { host: '1.2.3.4', extra: 'kept' },
          tcpClient: 'broken',
          status: 'open',
          stats: { rxBytes: 9 },
          custom: 1,
        },
      ]),
    ).channels
    expect(channel.udp).toEqual({ ...defaultGroups().udp, host: '1.2.3.4', extra: 'kept' })
    expect(channel.udp.multicastLoopback).toBe(true)
    expect(channel.tcpClient).toEqual(defaultGroups().tcpClient)
    expect(channel.multiSend).toEqual([])
    expect([channel.status, channel.error, channel.stats]).toEqual([
      'closed',
      null,
      { rxBytes: 0, txBytes: 0, rxPackets: 0, txPackets: 0 },
    ])
    expect((channel as unknown as { custom: number }).custom).toBe(1)
  })

  it('keeps the stored group keys after the defaults', () => {
    const normal = normalizeChannel({ serial: { extra: 1, baudRate: 115200 } })
    expect(Object.keys(normal.serial)).toEqual([
      'port',
      'baudRate',
      'dataBits',
      'stopBits',
      'parity',
      'flowControl',
      'extra',
    ])
    expect(normal.serial.baudRate).toBe(115200)
  })
})

// Storage and project files go through the same reading of each record.
const READERS: [string, (record: string) => ChannelRecord][] = [
  ['storage', (record) => loadChannels(`[${record}]`).channels[0]],
  [
    'a project file',
    (record) => fromStoredList(parseProject(`{"format_version":1,"channels":[${record}]}`).channels).channels[0],
  ],
]

describe.each(READERS)('a stored field of the wrong type takes its default, read from %s', (_, read) => {
  const deep = '['.repeat(100_000) + ']'.repeat(100_000)
  const defaults = defaultGroups()
  // Each of these once broke the sidebar's filter, the dialog's save or the whole list.
  it.each([
    ['no type', '{"id":1,"name":"a"}', (c: ChannelRecord) => c.type, 'serial'],
    ['a type that is no kind', '{"id":1,"type":"websocket"}', (c: ChannelRecord) => c.type, 'serial'],
    ['a kind in capitals', '{"id":1,"type":"UDP"}', (c: ChannelRecord) => c.type, 'serial'],
    ['a type that is a number', '{"id":1,"type":3}', (c: ChannelRecord) => c.type, 'serial'],
    ['no name', '{"id":4,"type":"udp"}', (c: ChannelRecord) => c.name, 'Channel 4'],
    ['a name that is a number', '{"id":4,"name":12}', (c: ChannelRecord) => c.name, 'Channel 4'],
    ['a name nested 100 000 lists deep', `{"id":4,"name":${deep}}`, (c: ChannelRecord) => c.name, 'Channel 4'],
    [
      'a TCP host that is a number',
      '{"id":1,"tcpClient":{"host":127}}',
      (c: ChannelRecord) => c.tcpClient.host,
      '127.0.0.1',
    ],
    ['a port as text', '{"id":1,"tcpServer":{"port":"502"}}', (c: ChannelRecord) => c.tcpServer.port, 502],
    ['a port past any number', '{"id":1,"udp":{"port":1e999}}', (c: ChannelRecord) => c.udp.port, 5000],
    ['a null field', '{"id":1,"udp":{"peer":null}}', (c: ChannelRecord) => c.udp.peer, ''],
    ['a switch as text', '{"id":1,"tcpClient":{"nodelay":"no"}}', (c: ChannelRecord) => c.tcpClient.nodelay, true],
    ['a number as a switch', '{"id":1,"udp":{"multicastTtl":true}}', (c: ChannelRecord) => c.udp.multicastTtl, 1],
    [
      'a serial port as a list',
      '{"id":1,"serial":{"port":["/dev/x"]}}',
      (c: ChannelRecord) => c.serial.port,
      defaults.serial.port,
    ],
    [
      'a parity that is none of three',
      '{"id":1,"serial":{"parity":"mark"}}',
      (c: ChannelRecord) => c.serial.parity,
      'none',
    ],
    [
      'a flow control that is a number',
      '{"id":1,"serial":{"flowControl":1}}',
      (c: ChannelRecord) => c.serial.flowControl,
      'none',
    ],
    [
      'a further group key nested too deep',
      `{"id":1,"udp":{"extra":${deep}}}`,
      (c: ChannelRecord) => 'extra' in c.udp,
      false,
    ],
  ])('%s', (_, record, field, expected) => {
    expect(field(read(record))).toEqual(expected)
  })

  it('keeps every field of the right type, and further keys that nest little', () => {
    const record = {
      id: 2,
      name: '',
      type: 'tcp-server',
      serial: { port: 'COM3', baudRate: 115200.5, dataBits: 9, stopBits: 2, parity: 'odd', flowControl: 'rtscts' },
      tcpServer: { host: '', port: -1, maxConnections: 0, nodelay: false, keepalive: false, extra: { a: [1] } },
      udp: { peer: ' x ', multicastTtl: 0 },
    }
    const channel = read(JSON.stringify(record))
    expect([channel.name, channel.type]).toEqual(['', 'tcp-server'])
    expect(channel.serial).toEqual(record.serial)
    expect(channel.tcpServer).toEqual({ ...defaults.tcpServer, ...record.tcpServer })
    expect(channel.udp).toEqual({ ...defaults.udp, ...record.udp })
  })

  it('a record so mended filters, fills the dialog and is written back', () => {
    const channel = read('{"id":1,"tcpClient":{"host":127,"port":"x"},"type":null}')
    expect(filterChannels([channel], 'CHANNEL 1', 'all')).toEqual([channel])
    const form = { ...formFromChannel(channel), type: 'tcp-client' as const }
    expect(groupsFromForm(form, '/dev/ttyUSB0').tcpClient).toMatchObject({ host: '127.0.0.1', port: 502 })
    expect(JSON.parse(serializeChannels([channel]))[0]).toMatchObject({
      type: 'serial',
      tcpClient: { host: '127.0.0.1' },
    })
  })
})

describe('serializeChannels', () => {
  it('writes exactly the stored fields in their order, and reads back the same', () => {
    const [channel] = loadChannels(
      JSON.stringify([
        {
          custom: 'dropped',
          multiSend: [{ comment: 'c', mode: 'hex', text: '01', enabled: true, extra: 1 }],
          udp: { port: 7 },
          type: 'serial',
          name: 'a',
          id: 5,
          serial: { port: '/dev/ttyS0' },
        },
      ]),
    ).channels
    channel.stats.rxBytes = 10
    const text = serializeChannels([channel])
    expect(text).toBe(
      '[{"id":5,"name":"a","type":"serial",' +
        '"serial":{"port":"/dev/ttyS0","baudRate":9600,"dataBits":8,"stopBits":1,"parity":"none","flowControl":"none"},' +
        '"tcpClient":{"host":"127.0.0.1","port":502,"connectTimeoutMs":5000,"readTimeoutMs":0,"writeTimeoutMs":0,' +
        '"nodelay":true,"keepalive":true,"sendBuffer":0,"recvBuffer":0},' +
        '"tcpServer":{"host":"0.0.0.0","port":502,"maxConnections":32,"nodelay":true,"keepalive":true,"sendBuffer":0,"recvBuffer":0},' +
        '"udp":{"host":"0.0.0.0","port":7,"peer":"","broadcast":false,"multicast":false,"multicastTtl":1,"multicastLoopback":true},' +
        '"multiSend":[{"enabled":true,"text":"01","mode":"hex","comment":"c"}]}]',
    )
    expect(serializeChannels(loadChannels(text).channels)).toBe(text)
  })
})

describe('defaultSerialPort', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'COM1'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', '/dev/tty.usbserial'],
    ['mozilla/5.0 (x11; linux x86_64) WINDOWS', 'COM1'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', '/dev/ttyUSB0'],
    ['', '/dev/ttyUSB0'],
  ])('%s', (agent, port) => {
    expect(defaultSerialPort(agent)).toBe(port)
  })
})

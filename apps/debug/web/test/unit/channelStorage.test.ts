import { describe, expect, it } from 'vitest'
import { defaultGroups, defaultSerialPort, normalizeChannel } from '../../src/lib/channelRecord'
import { loadChannels, serializeChannels } from '../../src/lib/channelStorage'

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

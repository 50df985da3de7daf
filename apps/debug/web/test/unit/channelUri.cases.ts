// The URI table shared by the page's unit test and the test that hands each URI to the backend.
import { defaultGroups, type ChannelGroups, type ChannelType } from '../../src/lib/channelRecord'

type Patch = { [G in keyof ChannelGroups]?: Partial<ChannelGroups[G]> }

export interface UriCase {
  name: string
  type: ChannelType
  patch: Patch
  uri: string
}

/** A record of `type` with the defaults and the given fields. */
export function recordOf(type: ChannelType, patch: Patch) {
  const groups = defaultGroups()
  groups.serial.port = '/dev/ttyUSB0'
  for (const key of Object.keys(patch) as (keyof ChannelGroups)[]) Object.assign(groups[key], patch[key])
  return { type, ...groups }
}

export const URI_CASES: UriCase[] = [
  {
    name: 'serial defaults',
    type: 'serial',
    patch: {},
    uri: 'serial:///dev/ttyUSB0?baud=9600&data_bits=8&stop_bits=1&parity=none&flow_control=none&read_timeout=100',
  },
  {
    name: 'serial, every line setting changed',
    type: 'serial',
    patch: {
      serial: { port: '/dev/ttyS1', baudRate: 250000, dataBits: 7, stopBits: 2, parity: 'even', flowControl: 'rtscts' },
    },
    uri: 'serial:///dev/ttyS1?baud=250000&data_bits=7&stop_bits=2&parity=even&flow_control=rtscts&read_timeout=100',
  },
  {
    name: 'TCP client defaults',
    type: 'tcp-client',
    patch: {},
    uri: 'tcp://127.0.0.1:502?connect_timeout=5000&nodelay=true',
  },
  {
    name: 'TCP client: write time-out only, keepalive off, send buffer',
    type: 'tcp-client',
    patch: { tcpClient: { readTimeoutMs: 0, writeTimeoutMs: 250, keepalive: false, sendBuffer: 65536 } },
    uri: 'tcp://127.0.0.1:502?connect_timeout=5000&write_timeout=250&nodelay=true&keepalive=false&send_buffer=65536',
  },
  {
    name: 'TCP client on [::1], both time-outs and buffers, no delay off',
    type: 'tcp-client',
    patch: {
      tcpClient: {
        host: '[::1]',
        port: 8080,
        connectTimeoutMs: 100,
        readTimeoutMs: 300,
        writeTimeoutMs: 400,
        nodelay: false,
        recvBuffer: 8192,
        sendBuffer: 4096,
      },
    },
    uri: 'tcp://[::1]:8080?connect_timeout=100&read_timeout=300&write_timeout=400&nodelay=false&send_buffer=4096&recv_buffer=8192',
  },
  {
    name: 'TCP server defaults',
    type: 'tcp-server',
    patch: {},
    uri: 'tcp://0.0.0.0:502?max_connections=32&nodelay=true',
  },
  {
    name: 'TCP server on [::], one connection, keepalive off, receive buffer',
    type: 'tcp-server',
    patch: { tcpServer: { host: '[::]', port: 9000, maxConnections: 1, keepalive: false, recvBuffer: 1024 } },
    uri: 'tcp://[::]:9000?max_connections=1&nodelay=true&keepalive=false&recv_buffer=1024',
  },
  {
    name: 'UDP defaults end in a bare "?"',
    type: 'udp',
    patch: {},
    uri: 'udp://0.0.0.0:5000?',
  },
  {
    name: 'UDP: trimmed peer and broadcast',
    type: 'udp',
    patch: { udp: { peer: '  10.0.0.2:7000 ', broadcast: true } },
    uri: 'udp://0.0.0.0:5000?peer=10.0.0.2:7000&broadcast=1',
  },
  {
    name: 'UDP: a blank peer is left out',
    type: 'udp',
    patch: { udp: { peer: '   ', broadcast: true } },
    uri: 'udp://0.0.0.0:5000?broadcast=1',
  },
  {
    name: 'UDP multicast group with TTL and loopback',
    type: 'udp',
    patch: { udp: { host: '239.1.2.3', port: 6000, multicast: true, multicastTtl: 4, multicastLoopback: false } },
    uri: 'udp://239.1.2.3:6000?multicast=true&multicast_ttl=4&multicast_loopback=false',
  },
  {
    name: 'UDP on [::1] with an IPv6 peer',
    type: 'udp',
    patch: { udp: { host: '[::1]', port: 0, peer: '[::1]:5001' } },
    uri: 'udp://[::1]:0?peer=[::1]:5001',
  },
]

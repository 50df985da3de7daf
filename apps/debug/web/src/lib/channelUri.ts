// The endpoint URI the backend's open_channel takes, built from a record. Values go in as they
// stand (no percent-encoding): the user types IPv6 brackets and the backend reads the rest.
import type { ChannelGroups, TcpClientParams, TcpServerParams } from './channelRecord'

/** What of a record the URI needs. */
export type UriSource = ChannelGroups & { type: string }

/** The TCP options shared by client and server, as a query tail starting with "&". */
export function tcpOptionQuery(
  params: Pick<TcpClientParams | TcpServerParams, 'nodelay' | 'keepalive' | 'sendBuffer' | 'recvBuffer'>,
): string {
  let query = `&nodelay=${params.nodelay}`
  if (!params.keepalive) query += '&keepalive=false'
  if (params.sendBuffer > 0) query += `&send_buffer=${params.sendBuffer}`
  if (params.recvBuffer > 0) query += `&recv_buffer=${params.recvBuffer}`
  return query
}

export function buildChannelUri(record: UriSource): string {
  switch (record.type) {
    case 'tcp-client': {
      const c = record.tcpClient
      let uri = `tcp://${c.host}:${c.port}?connect_timeout=${c.connectTimeoutMs}`
      if (c.readTimeoutMs > 0) uri += `&read_timeout=${c.readTimeoutMs}`
      if (c.writeTimeoutMs > 0) uri += `&write_timeout=${c.writeTimeoutMs}`
      return uri + tcpOptionQuery(c)
    }
    case 'tcp-server': {
      const s = record.tcpServer
      return `tcp://${s.host}:${s.port}?max_connections=${s.maxConnections}` + tcpOptionQuery(s)
    }
    case 'udp': {
      const u = record.udp
      const items: string[] = []
      const peer = String(u.peer ?? '').trim()
      if (peer) items.push(`peer=${peer}`)
      if (u.broadcast) items.push('broadcast=1')
      if (u.multicast) {
        items.push('multicast=true', `multicast_ttl=${u.multicastTtl}`, `multicast_loopback=${u.multicastLoopback}`)
      }
      return `udp://${u.host}:${u.port}?${items.join('&')}`
    }
    default: {
      const s = record.serial
      return (
        `serial://${s.port}?baud=${s.baudRate}&data_bits=${s.dataBits}&stop_bits=${s.stopBits}` +
        `&parity=${s.parity}&flow_control=${s.flowControl}&read_timeout=100`
      )
    }
  }
}

// Where a send goes, from the pane's target choices and the channel's kind.

/** Channel kinds, as the backend names them. */
export type ChannelKind = 'serial' | 'tcp-client' | 'tcp-server' | 'udp'

/** The TCP-server choice meaning every client. */
export const ALL_CLIENTS = 'all'

/**
 * The `target` argument: for a TCP server the chosen client's id as text (null for all), for
 * UDP the trimmed text (null when empty: the default peer or the last sender), else null.
 */
export function sendTarget(kind: string, tcpChoice: string, udpText: string): string | null {
  if (kind === 'tcp-server') return tcpChoice === ALL_CLIENTS ? null : tcpChoice
  if (kind === 'udp') {
    const text = udpText.trim()
    return text === '' ? null : text
  }
  return null
}

/** Where a UDP send with an empty target goes: "peer" for the default peer, "reply" for the last sender. */
export interface UdpFallback {
  kind: 'peer' | 'reply'
  addr: string
}

/**
 * What a UDP send with an empty target reaches, by the backend's rule: the default peer the
 * channel was opened with, else the most recent sender, else nothing yet (null).
 */
export function udpFallbackTarget(defaultPeer: string | undefined, lastSender: string | undefined): UdpFallback | null {
  const peer = defaultPeer?.trim() ?? ''
  if (peer !== '') return { kind: 'peer', addr: peer }
  if (lastSender) return { kind: 'reply', addr: lastSender }
  return null
}

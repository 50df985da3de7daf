import { describe, expect, it } from 'vitest'
import { buildChannelUri, tcpOptionQuery } from '../../src/lib/channelUri'
import { URI_CASES, recordOf } from './channelUri.cases'

describe('buildChannelUri', () => {
  it.each(URI_CASES)('$name', ({ type, patch, uri }) => {
    expect(buildChannelUri(recordOf(type, patch))).toBe(uri)
  })
})

describe('tcpOptionQuery', () => {
  it.each([
    [{ nodelay: true, keepalive: true, sendBuffer: 0, recvBuffer: 0 }, '&nodelay=true'],
    [
      { nodelay: false, keepalive: false, sendBuffer: 1, recvBuffer: 2 },
      '&nodelay=false&keepalive=false&send_buffer=1&recv_buffer=2',
    ],
    [{ nodelay: true, keepalive: true, sendBuffer: -5, recvBuffer: 0 }, '&nodelay=true'],
  ])('%j', (params, query) => {
    expect(tcpOptionQuery(params)).toBe(query)
  })
})

// Every URI the page builds must be one the backend reads: its URI and option readers run when a
// channel opens, and refuse with one of the texts below. A transport failure (no such device,
// connection refused, address in use) means the URI was read and is fine.
import { afterAll, describe, expect, it } from 'vitest'
import { buildChannelUri } from '../../src/lib/channelUri'
import { URI_CASES, recordOf } from '../unit/channelUri.cases'
import { startHost } from './headless'

const REFUSED = /^(invalid |endpoint protocol does not match|unsupported protocol|feature )/

const host = startHost()
afterAll(async () => {
  expect(await host.end()).toBe(0)
})

describe('the backend reads every URI the page builds', () => {
  it.each(URI_CASES.map((c, at) => ({ ...c, channelId: at + 1 })))('$name', async ({ type, patch, channelId }) => {
    const uri = buildChannelUri(recordOf(type, patch))
    const answer = await host.call('open_channel', { channelId, kind: type, uri })
    if ('err' in answer) expect(answer.err).not.toMatch(REFUSED)
    await host.call('close_channel', { channelId })
  })

  it('refuses what the readers cannot read, so the check above can fail', async () => {
    const cases = [
      ['tcp-client', 'tcp://127.0.0.1:502?connect_timeout=5000&nodelay=maybe'],
      ['serial', 'serial:///dev/ttyUSB0?baud=9600&data_bits=9'],
      ['udp', 'udp://0.0.0.0:5000?broadcast=maybe'],
      ['tcp-server', 'udp://0.0.0.0:5000?'],
    ]
    for (const [kind, uri] of cases) {
      const answer = await host.call('open_channel', { channelId: 99, kind, uri })
      expect(answer.err, uri).toMatch(REFUSED)
    }
  })
})

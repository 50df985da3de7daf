import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { CHANNELS_KEY } from '../../src/lib/channelStorage'
import { useChannelsStore } from '../../src/stores/channels'
import { useTerminalStore } from '../../src/stores/terminal'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

beforeEach(() => {
  localStorage.clear()
  removeFakeBridge()
  setActivePinia(createPinia())
})

const stored = () => JSON.parse(localStorage.getItem(CHANNELS_KEY) ?? 'null')

describe('create and update', () => {
  it('names a channel of blanks after its id; clearing the name on edit stores it empty', () => {
    const channels = useChannelsStore()
    const first = channels.create({ name: '   ' })
    expect([first.id, first.name, first.type, first.status, first.error]).toEqual([
      1,
      'Channel 1',
      'serial',
      'closed',
      null,
    ])
    const second = channels.create({ name: '  plc  ', type: 'udp', udp: { port: 9 } as never })
    expect([second.id, second.name, second.udp.port, second.udp.multicastLoopback]).toEqual([2, 'plc', 9, true])
    channels.update(1, { name: '' })
    expect(stored().map((c: { name: string }) => c.name)).toEqual(['', 'plc'])
  })

  it('update merges group fields and keeps the rest', () => {
    const channels = useChannelsStore()
    const channel = channels.create({ type: 'tcp-client' })
    channel.stats.rxBytes = 5
    channels.update(channel.id, { type: 'udp', tcpClient: { port: 7 }, udp: { peer: 'x' } })
    expect([
      channel.type,
      channel.tcpClient.port,
      channel.tcpClient.host,
      channel.udp.peer,
      channel.stats.rxBytes,
    ]).toEqual(['udp', 7, '127.0.0.1', 'x', 5])
    expect(stored()[0].tcpClient.port).toBe(7)
  })

  it('the next id follows the stored ids', () => {
    localStorage.setItem(CHANNELS_KEY, '[{"id":3},{"id":7}]')
    expect(useChannelsStore().create().id).toBe(8)
  })
})

describe('open, close, remove', () => {
  it('open sends the id, kind and URI; not again while open or connecting', async () => {
    const fake = installFakeBridge()
    const channels = useChannelsStore()
    const channel = channels.create({ type: 'tcp-client' })
    await channels.open(channel.id)
    expect(fake.invoke).toHaveBeenCalledWith('open_channel', {
      channelId: 1,
      kind: 'tcp-client',
      uri: 'tcp://127.0.0.1:502?connect_timeout=5000&nodelay=true',
    })
    expect(channel.status).toBe('closed')
    for (const state of ['connecting', 'open'] as const) {
      channels.applyState({ channelId: 1, state })
      await channels.open(1)
    }
    expect(fake.invoke).toHaveBeenCalledTimes(1)
  })

  it('open passes a rejection on; close only logs it', async () => {
    installFakeBridge({ invoke: vi.fn(async () => Promise.reject('address in use')) })
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const channels = useChannelsStore()
    channels.create()
    await expect(channels.open(1)).rejects.toBe('address in use')
    await expect(channels.close(1)).resolves.toBeUndefined()
    expect(errors).toHaveBeenCalledWith('close channel failed:', 'address in use')
    errors.mockRestore()
  })

  // The backend ends a connecting open when the channel is closed, and the open then fails.
  it('an open still waiting for its answer is closed by a stop or a remove, and its failure then is no failure', async () => {
    for (const stop of ['close', 'remove'] as const) {
      let refuse: (reason: string) => void = () => {}
      const fake = installFakeBridge({
        invoke: vi.fn(async (cmd: string) => {
          if (cmd === 'open_channel') return new Promise((_, reject) => (refuse = reject))
          if (cmd === 'close_channel') refuse('operation cancelled: channel 1 was closed while connecting')
          return null
        }),
      })
      setActivePinia(createPinia())
      const info = vi.spyOn(console, 'info').mockImplementation(() => {})
      const channels = useChannelsStore()
      channels.create({ type: 'tcp-client' })
      // Before "connecting" has come: the status still reads closed.
      const opening = channels.open(1)
      await channels.open(1)
      await channels[stop](1)
      await expect(opening, stop).resolves.toBeUndefined()
      expect(
        fake.invoke.mock.calls.map(([cmd]) => cmd),
        stop,
      ).toEqual(['open_channel', 'close_channel'])
      info.mockRestore()
    }
  })

  it('remove closes a busy channel first, drops what the page tracked and empties its messages', async () => {
    const fake = installFakeBridge()
    const channels = useChannelsStore()
    const clear = vi.spyOn(useTerminalStore(), 'clear')
    channels.create({ type: 'tcp-server' })
    channels.create()
    channels.applyState({ channelId: 1, state: 'open' })
    channels.applyPeerEvent({ channelId: 1, clientId: 1, addr: 'a', action: 'joined' })
    channels.noteUdpPeer(1, 'p')
    await channels.remove(1)
    expect(fake.invoke.mock.calls).toEqual([['close_channel', { channelId: 1 }]])
    expect([channels.clientsByChannel[1], channels.lastPeerByChannel[1]]).toEqual([undefined, undefined])
    expect(stored().map((c: { id: number }) => c.id)).toEqual([2])
    expect(clear).toHaveBeenCalledWith(1)
    await channels.remove(2)
    expect(fake.invoke).toHaveBeenCalledTimes(1)
  })
})

describe('applyState', () => {
  // [state, message, status, error, clients and progress kept, last sender kept]
  it.each([
    ['connecting', undefined, 'connecting', null, true, true],
    ['open', undefined, 'open', null, true, true],
    ['error', 'connection refused', 'error', 'connection refused', false, true],
    ['error', undefined, 'error', 'unknown error', false, true],
    ['error', '', 'error', 'unknown error', false, true],
    ['closed', undefined, 'closed', null, false, false],
  ] as const)('%s (message %j)', (state, message, status, error, keepsClients, keepsPeer) => {
    const channels = useChannelsStore()
    const channel = channels.create({ type: 'udp' })
    channels.applyPeerEvent({ channelId: 1, clientId: 1, addr: 'a', action: 'joined' })
    channels.setFileProgress({ channelId: 1, sentBytes: 1, totalBytes: 2, status: 'running' })
    channels.noteUdpPeer(1, '10.0.0.2:7000')
    channels.setLooping(1, true)
    channels.applyState({ channelId: 1, state, message })
    expect([channel.status, channel.error]).toEqual([status, error])
    expect(channels.clientsByChannel[1] !== undefined).toBe(keepsClients)
    expect(channels.fileProgressByChannel[1] !== undefined).toBe(keepsClients)
    expect(channels.loopingByChannel[1]).toBe(keepsClients)
    expect(channels.lastPeerByChannel[1] !== undefined).toBe(keepsPeer)
  })

  it('ignores an unknown channel', () => {
    const channels = useChannelsStore()
    channels.applyState({ channelId: 9, state: 'open' })
    expect(channels.channels).toEqual([])
  })
})

describe('applyPeerEvent and client counters', () => {
  it.each([
    [
      'joins in order',
      [
        ['joined', 1, 'a'],
        ['joined', 2, 'b'],
      ],
      [
        [1, 'a'],
        [2, 'b'],
      ],
    ],
    [
      'a repeated join is listed once',
      [
        ['joined', 1, 'a'],
        ['joined', 1, 'a2'],
      ],
      [[1, 'a']],
    ],
    [
      'left removes that client',
      [
        ['joined', 1, 'a'],
        ['joined', 2, 'b'],
        ['left', 1, 'a'],
      ],
      [[2, 'b']],
    ],
    [
      'any other action removes too',
      [
        ['joined', 1, 'a'],
        ['gone', 1, ''],
      ],
      [],
    ],
    [
      'left of an unknown client changes nothing',
      [
        ['joined', 1, 'a'],
        ['left', 5, 'x'],
      ],
      [[1, 'a']],
    ],
  ] as const)('%s', (_, events, expected) => {
    const channels = useChannelsStore()
    for (const [action, clientId, addr] of events) channels.applyPeerEvent({ channelId: 4, clientId, addr, action })
    expect(channels.clientsByChannel[4].map((c) => [c.id, c.addr])).toEqual(expected)
  })

  it('counts bytes per client address, and resetStats zeroes them with the channel counters', () => {
    const channels = useChannelsStore()
    const channel = channels.create({ type: 'tcp-server' })
    channels.applyPeerEvent({ channelId: 1, clientId: 1, addr: '127.0.0.1:4000', action: 'joined' })
    channels.addPeerStats(1, '127.0.0.1:4000', 'recv', 5)
    channels.addPeerStats(1, '127.0.0.1:4000', 'send', 3)
    channels.addPeerStats(1, 'unknown', 'recv', 100)
    channels.addRxStats(1, 5, 1)
    channels.addTxStats(1, 3)
    channels.addTxStats(99, 3)
    expect(channels.clientsByChannel[1][0]).toMatchObject({ rxBytes: 5, txBytes: 3 })
    expect(channel.stats).toEqual({ rxBytes: 5, txBytes: 3, rxPackets: 1, txPackets: 1 })
    channels.resetStats(1)
    expect(channels.clientsByChannel[1][0]).toMatchObject({ rxBytes: 0, txBytes: 0 })
    expect(channel.stats).toEqual({ rxBytes: 0, txBytes: 0, rxPackets: 0, txPackets: 0 })
  })
})

describe('a loop aimed at one client', () => {
  it('ends when that client leaves, and only then: flag cleared, the backend told to stop', () => {
    const fake = installFakeBridge()
    const channels = useChannelsStore()
    channels.create({ type: 'tcp-server' })
    channels.setLooping(1, true, '2')
    expect([channels.endLoopAimedAt(1, 1), channels.endLoopAimedAt(3, 2), channels.loopingByChannel[1]]).toEqual([
      false,
      false,
      true,
    ])
    expect(channels.endLoopAimedAt(1, 2)).toBe(true)
    expect(channels.loopingByChannel[1]).toBe(false)
    expect(fake.invoke.mock.calls).toEqual([['stop_loop_send', { channelId: 1 }]])
    // A loop to all clients is not aimed at any one.
    channels.setLooping(1, true, null)
    expect(channels.endLoopAimedAt(1, 2)).toBe(false)
  })
})

describe('replaceAll and updateMultiSend', () => {
  it('closes busy channels one by one, then takes the list, normalised and closed', async () => {
    const order: string[] = []
    installFakeBridge({
      invoke: vi.fn(async (_cmd: string, args: unknown) => {
        order.push(`start ${(args as { channelId: number }).channelId}`)
        await Promise.resolve()
        order.push(`end ${(args as { channelId: number }).channelId}`)
        return null
      }),
    })
    const channels = useChannelsStore()
    const clearAll = vi.spyOn(useTerminalStore(), 'clearAll')
    for (let i = 0; i < 3; ++i) channels.create()
    channels.applyState({ channelId: 1, state: 'open' })
    channels.applyState({ channelId: 3, state: 'connecting' })
    channels.noteUdpPeer(1, 'p')
    await channels.replaceAll([{ id: 10, name: 'x', type: 'udp', status: 'open' }, { id: 4 }])
    expect(order).toEqual(['start 1', 'end 1', 'start 3', 'end 3'])
    expect(channels.channels.map((c) => [c.id, c.status, c.udp.port])).toEqual([
      [10, 'closed', 5000],
      [4, 'closed', 5000],
    ])
    expect(channels.create().id).toBe(11)
    expect(channels.lastPeerByChannel).toEqual({})
    expect(clearAll).toHaveBeenCalled()
    await channels.replaceAll([])
    expect(channels.create().id).toBe(1)
  })

  it('updateMultiSend replaces the entries and saves', () => {
    const channels = useChannelsStore()
    channels.create()
    channels.updateMultiSend(1, [{ enabled: true, text: '01', mode: 'hex', comment: '' }])
    expect(stored()[0].multiSend).toEqual([{ enabled: true, text: '01', mode: 'hex', comment: '' }])
  })
})

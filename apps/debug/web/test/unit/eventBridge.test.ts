import { afterEach, describe, expect, it, vi } from 'vitest'
import { createEventBridge, listSerialPorts } from '../../src/shell/eventBridge'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

afterEach(removeFakeBridge)

// A fake whose listen records the handlers, so a test can emit events as the shell would.
function fakeWithEmitter(listen?: (event: string) => void) {
  const listeners = new Map<string, ((p: unknown) => void)[]>()
  const unlistened: string[] = []
  const fake = installFakeBridge({
    listen: (event, handler) => {
      listen?.(event)
      listeners.set(event, [...(listeners.get(event) ?? []), handler])
      return () => {
        unlistened.push(event)
        listeners.set(
          event,
          (listeners.get(event) ?? []).filter((h) => h !== handler),
        )
      }
    },
  })
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h(payload))
  return { fake, emit, unlistened, count: (event: string) => listeners.get(event)?.length ?? 0 }
}

describe('event bridge', () => {
  it('concurrent and later starts share one subscription per event', async () => {
    const { fake } = fakeWithEmitter()
    const bridge = createEventBridge(['debug:rx', 'debug:tx'])
    await Promise.all([bridge.initBridge(), bridge.initBridge()])
    await bridge.initBridge()
    expect(fake.listen.mock.calls.map((c) => c[0])).toEqual(['debug:rx', 'debug:tx'])
  })

  it('a failed start rejects with its text, undoes what it made, and the next start tries again', async () => {
    let fail = true
    const { unlistened, count } = fakeWithEmitter((event) => {
      if (fail && event === 'debug:tx') throw 'invalid event name: debug:tx'
    })
    const bridge = createEventBridge(['debug:rx', 'debug:tx'])
    await expect(bridge.initBridge()).rejects.toBe('invalid event name: debug:tx')
    expect(unlistened).toEqual(['debug:rx'])
    fail = false
    await bridge.initBridge()
    expect([count('debug:rx'), count('debug:tx')]).toEqual([1, 1])
  })

  it('calls every handler of the event in registration order; a throwing one does not stop the rest', async () => {
    const { emit } = fakeWithEmitter()
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bridge = createEventBridge(['debug:state'])
    const seen: string[] = []
    bridge.on('debug:state', (p) => seen.push(`a:${JSON.stringify(p)}`))
    await bridge.initBridge()
    bridge.on('debug:state', () => {
      throw new Error('boom')
    })
    bridge.on('debug:state', (p) => seen.push(`c:${JSON.stringify(p)}`))
    bridge.on('debug:peer', () => seen.push('other'))
    emit('debug:state', { channelId: 1, state: 'open' })
    expect(seen).toEqual(['a:{"channelId":1,"state":"open"}', 'c:{"channelId":1,"state":"open"}'])
    expect(errors.mock.calls[0][0]).toBe('Bridge handler for debug:state failed')
    expect(errors.mock.calls[0][1]).toBeInstanceOf(Error)
    errors.mockRestore()
  })

  it('a removed handler is not called; removing twice removes nothing else', async () => {
    const { emit } = fakeWithEmitter()
    const bridge = createEventBridge(['debug:rx'])
    await bridge.initBridge()
    const first = vi.fn()
    const second = vi.fn()
    const off = bridge.on('debug:rx', first)
    bridge.on('debug:rx', second)
    off()
    off()
    emit('debug:rx', 1)
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledOnce()
  })

  it('dispose ends every subscription and the next start subscribes again', async () => {
    const { fake, unlistened, emit } = fakeWithEmitter()
    const bridge = createEventBridge(['debug:rx', 'debug:tx'])
    const handler = vi.fn()
    bridge.on('debug:rx', handler)
    await bridge.initBridge()
    bridge.disposeBridge()
    expect(unlistened).toEqual(['debug:rx', 'debug:tx'])
    emit('debug:rx', 1)
    expect(handler).not.toHaveBeenCalled()
    await bridge.initBridge()
    expect(fake.listen).toHaveBeenCalledTimes(4)
    emit('debug:rx', 2)
    expect(handler).toHaveBeenCalledExactlyOnceWith(2)
  })

  it('listSerialPorts calls list_serial_ports and answers its list', async () => {
    const ports = [{ port_name: '/dev/ttyUSB0', description: 'USB' }]
    const fake = installFakeBridge({ invoke: vi.fn(async () => ports) })
    await expect(listSerialPorts()).resolves.toEqual(ports)
    expect(fake.invoke).toHaveBeenCalledWith('list_serial_ports', {})
  })
})

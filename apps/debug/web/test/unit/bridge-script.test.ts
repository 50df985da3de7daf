// The shell's document-start script, run against a stand-in window and message channel.
// (node's URL: the test environment's own URL knows no file: paths)
import { readFileSync } from 'node:fs'
import { fileURLToPath, URL as NodeURL } from 'node:url'
import { describe, expect, it, vi } from 'vitest'
import type { ShellBridge } from '../../src/shell/bridge'

const source = readFileSync(fileURLToPath(new NodeURL('../../../shell/bridge/bridge.js', import.meta.url)), 'utf8')
const TOKEN = '0123456789abcdef'

interface StandIn {
  __NUVEX__?: ShellBridge
  __nuvexDispatch?: (delivery: string, block?: Uint8Array) => void
  webkit?: unknown
}

// A fresh window per case; `answer` plays the shell: it receives the posted text.
function load(answer?: (message: string) => unknown) {
  const posted: Record<string, unknown>[] = []
  const postMessage = vi.fn(async (text: string) => {
    posted.push(JSON.parse(text))
    return answer ? answer(text) : '{"ok":null}'
  })
  const win: StandIn = { webkit: { messageHandlers: { nuvex: { postMessage } } } }
  const errors: unknown[][] = []
  const console = { error: (...args: unknown[]) => errors.push(args) }
  new Function('window', 'console', source.replace('@NUVEX_BRIDGE_TOKEN@', TOKEN))(win, console)
  const deliver = win.__nuvexDispatch!
  // A delivery of one event, as the shell writes it.
  const dispatch = (event: string, payload: string, base64Bytes = false) =>
    deliver(`[[${JSON.stringify(event)},${base64Bytes ? 1 : 0},${payload}]]`)
  return { win, bridge: win.__NUVEX__!, deliver, dispatch, posted, errors }
}

describe('bridge script: calls', () => {
  it('posts one message with the secret, the kind, the name and the arguments', async () => {
    const { bridge, posted } = load(() => '{"ok":"0.1.9"}')
    await expect(bridge.service('app.version')).resolves.toBe('0.1.9')
    await bridge.invoke('send_bytes', { channelId: 1, bytes: [1], target: null })
    expect(posted).toEqual([
      { token: TOKEN, kind: 'service', name: 'app.version', args: {} },
      { token: TOKEN, kind: 'invoke', name: 'send_bytes', args: { channelId: 1, bytes: [1], target: null } },
    ])
  })

  it.each([
    ['an error answer', () => '{"err":"Command nope not found"}', 'Command nope not found'],
    ['an answer that is not JSON', () => 'nope', 'invalid answer from the window shell'],
    ['an answer that is not an object', () => '7', 'invalid answer from the window shell'],
    ['a failed post', () => Promise.reject(new Error('handler gone')), 'handler gone'],
  ])('rejects with plain text on %s', async (_, answer, text) => {
    const { bridge } = load(answer)
    await expect(bridge.invoke('nope', {})).rejects.toBe(text)
  })

  it('rejects arguments that cannot be written as JSON without posting them', async () => {
    const { bridge, posted } = load()
    await expect(bridge.invoke('send_bytes', { bytes: 1n })).rejects.toMatch(/^invalid arguments for send_bytes: /)
    await expect(bridge.invoke(5 as unknown as string)).rejects.toBe('a command name must be a string')
    expect(posted).toEqual([])
  })

  it('gives one answer to each of many calls in flight', async () => {
    const { bridge } = load((text) => JSON.stringify({ ok: JSON.parse(text).args.n }))
    const answers = await Promise.all([...Array(50).keys()].map((n) => bridge.invoke('echo', { n })))
    expect(answers).toEqual([...Array(50).keys()])
  })
})

describe('bridge script: events', () => {
  it('hands each payload to every listener of that name in registration order', () => {
    const { bridge, dispatch } = load()
    const seen: string[] = []
    bridge.listen('debug:rx', (p) => seen.push(`a${JSON.stringify(p)}`))
    bridge.listen('debug:tx', () => seen.push('other'))
    bridge.listen('debug:rx', (p) => seen.push(`b${JSON.stringify(p)}`))
    dispatch('debug:rx', '{"channelId":1,"frames":[]}')
    expect(seen).toEqual(['a{"channelId":1,"frames":[]}', 'b{"channelId":1,"frames":[]}'])
  })

  it('keeps delivering to the others when one listener throws', () => {
    const { bridge, dispatch, errors } = load()
    const after = vi.fn()
    bridge.listen('debug:state', () => {
      throw new Error('boom')
    })
    bridge.listen('debug:state', after)
    dispatch('debug:state', '{"state":"open"}')
    expect(after).toHaveBeenCalledWith({ state: 'open' })
    expect(errors[0][0]).toBe('listener for debug:state failed')
  })

  it('unlisten removes only its own handler, once', () => {
    const { bridge, dispatch } = load()
    const first = vi.fn()
    const second = vi.fn()
    const stop = bridge.listen('debug:peer', first)
    bridge.listen('debug:peer', second)
    stop()
    stop()
    dispatch('debug:peer', '1')
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledOnce()
  })

  it('refuses names outside the event alphabet and handlers that are not functions', () => {
    const { bridge } = load()
    for (const name of ['', 'debug rx', 'debug:rx\n', '<b>', 'ünicode']) {
      expect(() => bridge.listen(name, () => {})).toThrow()
    }
    expect(() => bridge.listen('debug:rx', 'x' as unknown as () => void)).toThrow()
    expect(() => bridge.listen('update:progress/x_y-1', () => {})).not.toThrow()
  })

  it('hands the events of one delivery to their listeners in order', () => {
    const { bridge, deliver } = load()
    const seen: unknown[] = []
    bridge.listen('debug:rx', (p) => seen.push(['rx', p]))
    bridge.listen('debug:state', (p) => seen.push(['state', p]))
    deliver('[["debug:rx",0,{"n":1}],["debug:state",0,{"state":"open"}],["debug:nobody",0,{}],["debug:rx",0,{"n":2}]]')
    expect(seen).toEqual([
      ['rx', { n: 1 }],
      ['state', { state: 'open' }],
      ['rx', { n: 2 }],
    ])
  })

  it.each([
    ['text that is not JSON', '[["debug:rx",0,{broken'],
    ['JSON that is no list', '{"debug:rx":{}}'],
  ])('drops a delivery of %s, with a console error for the broken text', (what, text) => {
    const { bridge, deliver, errors } = load()
    const handler = vi.fn()
    bridge.listen('debug:rx', handler)
    deliver(text)
    expect(handler).not.toHaveBeenCalled()
    expect(errors.map((e) => e[0])).toEqual(what.startsWith('text') ? ['invalid event delivery'] : [])
  })
})

describe('bridge script: byte lists', () => {
  it('turns every base64 byte list into a Uint8Array and keeps the rest as it is, in order', () => {
    const { bridge, dispatch } = load()
    const seen: unknown[] = []
    bridge.listen('debug:rx', (p) => seen.push(p))
    bridge.listen('debug:tx', (p) => seen.push(p))
    dispatch(
      'debug:rx',
      '{"channelId":2,"frames":[{"atMs":1,"peer":"a","bytes":"AAH/"},{"atMs":2,"peer":null,"bytes":""}]}',
      true,
    )
    dispatch('debug:tx', '{"channelId":2,"atMs":3,"peer":null,"bytes":"aGk="}', true)
    const [rx, tx] = seen as [{ frames: { peer: string | null; bytes: Uint8Array }[] }, { bytes: Uint8Array }]
    expect(rx.frames.map((f) => f.bytes)).toEqual([new Uint8Array([0, 1, 255]), new Uint8Array([])])
    expect(rx.frames[0].bytes).toBeInstanceOf(Uint8Array)
    expect(Object.keys(rx)).toEqual(['channelId', 'frames'])
    expect(Object.keys(rx.frames[0])).toEqual(['atMs', 'peer', 'bytes'])
    expect(rx.frames[0].peer).toBe('a')
    expect(tx.bytes).toEqual(new Uint8Array([104, 105]))
    expect(Object.keys(tx)).toEqual(['channelId', 'atMs', 'peer', 'bytes'])
  })

  it.each([
    ['without the flag', '{"bytes":"aGk="}', false, { bytes: 'aGk=' }],
    ['a list of numbers', '{"bytes":[1,2]}', true, { bytes: [1, 2] }],
    [
      'a text member of another name',
      '{"note":"aGk=","bytes":"aGk="}',
      true,
      { note: 'aGk=', bytes: new Uint8Array([104, 105]) },
    ],
    ['a payload that is no object', '"aGk="', true, 'aGk='],
  ])('leaves text alone %s', (_, text, base64Bytes, payload) => {
    const { bridge, dispatch } = load()
    const handler = vi.fn()
    bridge.listen('debug:rx', handler)
    dispatch('debug:rx', text, base64Bytes)
    expect(handler).toHaveBeenCalledWith(payload)
  })

  it('takes byte lists of form 2 from the delivery block, in order, as Uint8Arrays', () => {
    const { bridge, deliver } = load()
    const seen: { frames?: { bytes: Uint8Array }[]; bytes?: Uint8Array }[] = []
    bridge.listen('debug:rx', (p) => seen.push(p as (typeof seen)[number]))
    bridge.listen('debug:tx', (p) => seen.push(p as (typeof seen)[number]))
    deliver(
      '[["debug:rx",2,{"channelId":2,"frames":[{"atMs":1,"peer":null,"bytes":[0,2]},{"atMs":2,"peer":null,"bytes":[2,0]}]}],' +
        '["debug:tx",2,{"channelId":2,"atMs":3,"peer":"[1,1]","bytes":[2,2]}]]',
      new Uint8Array([0, 255, 104, 105]),
    )
    expect(seen[0].frames!.map((f) => f.bytes)).toEqual([new Uint8Array([0, 255]), new Uint8Array([])])
    expect(seen[1]).toEqual({ channelId: 2, atMs: 3, peer: '[1,1]', bytes: new Uint8Array([104, 105]) })
    // Views of the block, not copies: a flood allocates no buffer per byte list on the way (the
    // extension fills the block again with the next delivery; a listener copies what it keeps).
    expect(seen[1].bytes!.buffer.byteLength).toBe(4)
  })

  it.each([
    ['past the end of the block', '{"bytes":[3,2]}', new Uint8Array(4)],
    ['a negative offset', '{"bytes":[-1,1]}', new Uint8Array(4)],
    ['not a place', '{"bytes":"aGk="}', new Uint8Array(4)],
    ['without a block', '{"bytes":[0,0]}', undefined],
  ])('drops a form 2 payload whose byte list is %s, with a console error, and only that one', (_, text, block) => {
    const { bridge, deliver, errors } = load()
    const handler = vi.fn()
    bridge.listen('debug:tx', handler)
    deliver(`[["debug:tx",2,${text}],["debug:tx",0,{"n":1}]]`, block)
    expect(handler.mock.calls).toEqual([[{ n: 1 }]])
    expect(errors[0][0]).toBe('invalid payload for debug:tx')
  })

  it('drops a payload whose byte text is not base64, with a console error, and only that one', () => {
    const { bridge, deliver, errors } = load()
    const handler = vi.fn()
    bridge.listen('debug:tx', handler)
    deliver('[["debug:tx",1,{"bytes":"@@@"}],["debug:tx",1,{"bytes":"aGk="}]]')
    expect(handler.mock.calls).toEqual([[{ bytes: new Uint8Array([104, 105]) }]])
    expect(errors[0][0]).toBe('invalid payload for debug:tx')
  })
})

describe('bridge script: the object itself', () => {
  it('cannot be replaced by the page', () => {
    const { win, bridge } = load()
    expect(() => {
      'use strict'
      ;(win as { __NUVEX__: unknown }).__NUVEX__ = {}
    }).toThrow()
    expect(win.__NUVEX__).toBe(bridge)
    expect(Object.isFrozen(bridge)).toBe(true)
  })

  it('is not made where the shell registered no message channel', () => {
    const win: StandIn = {}
    new Function('window', 'console', source)(win, console)
    expect(win.__NUVEX__).toBeUndefined()
  })
})

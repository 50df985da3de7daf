import { describe, expect, it } from 'vitest'
import { progressPercent, progressStatusKey, progressText } from '../../src/lib/fileProgress'
import { browseHistory, NOT_BROWSING, onFirstLine, onLastLine, remember } from '../../src/lib/history'
import { loopInterval, sequenceInterval, wholeAtLeast } from '../../src/lib/intervals'
import { sendTarget, udpFallbackTarget } from '../../src/lib/sendTarget'
import type { HistoryEntry } from '../../src/lib/traffic'

describe('sendTarget', () => {
  it.each([
    ['tcp-server', 'all', 'x', null],
    ['tcp-server', '7', '', '7'],
    ['udp', 'all', '  10.0.0.2:7000 ', '10.0.0.2:7000'],
    ['udp', '7', '   ', null],
    ['udp', 'all', '', null],
    ['tcp-client', '7', '10.0.0.2:1', null],
    ['serial', '7', '10.0.0.2:1', null],
  ])('%s with choice %j and text %j sends to %j', (kind, choice, text, target) => {
    expect(sendTarget(kind, choice, text)).toBe(target)
  })
})

describe('udpFallbackTarget', () => {
  it.each([
    [
      'the default peer comes before the last sender',
      ' 10.0.0.2:7000 ',
      '127.0.0.1:5000',
      { kind: 'peer', addr: '10.0.0.2:7000' },
    ],
    ['without a default peer, the last sender', '', '127.0.0.1:5000', { kind: 'reply', addr: '127.0.0.1:5000' }],
    ['a default peer of blanks is none', '   ', undefined, null],
    ['neither yet', undefined, undefined, null],
  ])('%s', (_, peer, sender, fallback) => {
    expect(udpFallbackTarget(peer, sender)).toEqual(fallback)
  })
})

describe('intervals', () => {
  it.each([
    [5, 20],
    [20, 20],
    [250.9, 250],
    [1000, 1000],
    [undefined, 1000],
    [null, 1000],
    [NaN, 1000],
    [-3, 20],
  ])('loop interval of %s is %i', (value, interval) => {
    expect(loopInterval(value)).toBe(interval)
  })

  it.each([
    [0, 20],
    [100, 100],
    [99.99, 99],
    [NaN, 20], // an empty or unreadable field must not reach the backend as null
    ['', 20],
    ['abc', 20],
    ['150', 150],
    [null, 20],
    [Infinity, 20],
  ])('sequence interval of %j is %i', (value, interval) => {
    expect(sequenceInterval(value)).toBe(interval)
  })

  it.each([
    [4096.7, 1, 4096, 4096],
    [0, 1, 4096, 1],
    [NaN, 1, 4096, 4096],
    [-5, 0, 10, 0],
    [undefined, 0, 10, 10],
  ])('wholeAtLeast(%s, %i, %i) is %i', (value, min, fallback, result) => {
    expect(wholeAtLeast(value, min, fallback)).toBe(result)
  })
})

describe('send history', () => {
  const h = (text: string, mode: 'hex' | 'ascii' = 'hex'): HistoryEntry => ({ text, mode })

  it.each([
    ['the same text and mode twice adds one entry', [h('01')], h('01'), [h('01')]],
    ['the same text in another mode adds a second', [h('01')], h('01', 'ascii'), [h('01'), h('01', 'ascii')]],
    ['only the last entry counts as a repeat', [h('01'), h('02')], h('01'), [h('01'), h('02'), h('01')]],
    ['the first send', [], h('x'), [h('x')]],
  ])('%s', (_, history, entry, after) => {
    expect(remember(history, entry)).toEqual(after)
  })

  it('keeps the newest 50', () => {
    let history: HistoryEntry[] = []
    for (let i = 0; i < 55; i++) history = remember(history, h(String(i)))
    expect(history).toHaveLength(50)
    expect(history[0].text).toBe('5')
    expect(history[49].text).toBe('54')
  })

  // oldest first, as stored
  const history = [h('a', 'ascii'), h('b'), h('c', 'ascii')]
  const typed = h('01\n02')
  const kept = h('typed', 'ascii')
  it.each([
    [
      'up while not browsing takes the newest and keeps the draft',
      NOT_BROWSING,
      'up',
      null,
      { cursor: 0, draft: 'c', mode: 'ascii', kept: typed },
    ],
    ['up goes one older', 0, 'up', kept, { cursor: 1, draft: 'b', mode: 'hex', kept }],
    ['up stops at the oldest', 2, 'up', kept, { cursor: 2, draft: 'a', mode: 'ascii', kept }],
    ['down goes one newer', 2, 'down', kept, { cursor: 1, draft: 'b', mode: 'hex', kept }],
    [
      'down from the newest gives the kept draft back, in its mode',
      0,
      'down',
      kept,
      { cursor: NOT_BROWSING, draft: 'typed', mode: 'ascii', kept: null },
    ],
    ['down while not browsing does nothing', NOT_BROWSING, 'down', null, null],
  ] as const)('%s', (_, cursor, key, before, step) => {
    expect(browseHistory(history, cursor, key, typed, before)).toEqual(step)
  })

  it.each([
    ['one line', 'abc', 1, true, true],
    ['the caret on the first of two lines', '01\n02', 2, true, false],
    ['the caret at the start of the second line', '01\n02', 3, false, true],
    ['the caret on the middle line', 'a\nb\nc', 3, false, false],
    ['an empty draft', '', 0, true, true],
  ])('%s: first line %s, last line %s', (_, text, at, first, last) => {
    expect([onFirstLine(text, at), onLastLine(text, at)]).toEqual([first, last])
  })
})

describe('file-send progress', () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [0, 10, 0],
    [1, 200, 1], // 0.5 rounds up
    [1, 201, 0],
    [512, 1024, 50],
    [1023, 1024, 100],
    [2048, 1024, 100],
  ])('%i of %i is %i%%', (sent, total, percent) => {
    expect(progressPercent(sent, total)).toBe(percent)
  })

  it('writes sent/total bytes and the status', () => {
    const progress = { channelId: 1, sentBytes: 512, totalBytes: 1024, status: 'running' as const }
    expect(progressStatusKey('cancelled')).toBe('file.cancelled')
    expect(progressText(progress, 'Sending')).toBe('512/1024 B · Sending')
  })
})

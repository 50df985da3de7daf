import { describe, expect, it } from 'vitest'
import {
  entriesFileText,
  newEntry,
  parseEntriesFile,
  sequencePayloads,
  storedEntries,
  type MultiSendEntry,
} from '../../src/lib/multiSend'
import { TextKeyError } from '../../src/lib/textKeyError'
import { loadChannels } from '../../src/lib/channelStorage'

const entry = (e: Partial<MultiSendEntry>): MultiSendEntry => ({ ...newEntry(), ...e })

describe('the entries file', () => {
  it('is the entries as stored, two-space indented, with a final line break', () => {
    const text = entriesFileText([
      entry({ text: '01 02', comment: 'read' }),
      entry({ enabled: false, text: 'hi\\r', mode: 'ascii' }),
    ])
    expect(text).toBe(
      '[\n' +
        '  {\n    "enabled": true,\n    "text": "01 02",\n    "mode": "hex",\n    "comment": "read"\n  },\n' +
        '  {\n    "enabled": false,\n    "text": "hi\\\\r",\n    "mode": "ascii",\n    "comment": ""\n  }\n' +
        ']\n',
    )
    expect(entriesFileText([])).toBe('[]\n')
  })

  it('reads back what it writes', () => {
    const entries = [entry({ text: 'é 😀', comment: '"q"' }), entry({ enabled: false, mode: 'ascii', text: '' })]
    expect(parseEntriesFile(entriesFileText(entries))).toEqual(entries)
  })
})

describe('importing entries', () => {
  it.each([
    ['an element with only text', [{ text: 'a' }], [entry({ text: 'a' })]],
    ['enabled 0 is still enabled', [{ text: 'a', enabled: 0 }], [entry({ text: 'a' })]],
    [
      'only false disables',
      [
        { text: 'a', enabled: false },
        { text: 'b', enabled: 'false' },
      ],
      [entry({ text: 'a', enabled: false }), entry({ text: 'b' })],
    ],
    [
      'mode ASCII in capitals is hex',
      [
        { text: 'a', mode: 'ASCII' },
        { text: 'b', mode: 'ascii' },
      ],
      [entry({ text: 'a' }), entry({ text: 'b', mode: 'ascii' })],
    ],
    ['a comment that is no string is empty', [{ text: 'a', comment: 5 }], [entry({ text: 'a' })]],
    [
      'other keys are dropped, the order fixed',
      [{ zz: 1, comment: 'c', text: 'a', mode: 'hex', enabled: true }],
      [entry({ text: 'a', comment: 'c' })],
    ],
    ['an empty list', [], []],
  ])('%s', (_, value, entries) => {
    const imported = parseEntriesFile(JSON.stringify(value))
    expect(imported).toEqual(entries)
    for (const e of imported) expect(Object.keys(e)).toEqual(['enabled', 'text', 'mode', 'comment'])
  })

  it.each([
    ['an object', '{"text":"a"}', 'not an array'],
    ['a string', '"[]"', 'not an array'],
    ['null', 'null', 'not an array'],
    ['an element without text', '[{"text":"a"},{"comment":"x"}]', 'entry missing text'],
    ['a text that is no string', '[{"text":1}]', 'entry missing text'],
    ['a null element', '[null]', 'entry missing text'],
    ['a list element', '[["a"]]', 'entry missing text'],
  ])('refuses %s with %j', (_, text, message) => {
    expect(() => parseEntriesFile(text)).toThrow(new Error(message))
  })

  it('refuses text that is not JSON with the reader message', () => {
    expect(() => parseEntriesFile('[{')).toThrow(SyntaxError)
  })
})

describe('entries from storage or a project', () => {
  it.each([
    ['not a list', { text: 'a' }, []],
    ['missing', undefined, []],
    [
      'elements without a string text are left out',
      [{ text: 'a' }, { comment: 'x' }, null, 7, { text: 2 }],
      [entry({ text: 'a' })],
    ],
    ['the import rules apply', [{ text: 'a', enabled: 0, mode: 'ASCII', comment: null }], [entry({ text: 'a' })]],
  ])('%s', (_, value, entries) => {
    expect(storedEntries(value)).toEqual(entries)
  })
})

describe('the payloads of a sequence', () => {
  it.each([
    [
      'enabled, non-blank entries in list order',
      [entry({ text: '01' }), entry({ text: 'hi', mode: 'ascii' }), entry({ text: '03' })],
      [[1], [0x68, 0x69], [3]],
    ],
    ['a blank entry is skipped', [entry({ text: '01' }), entry({ text: ' \t' })], [[1]]],
    [
      'a disabled entry is skipped, however wrong',
      [entry({ text: 'zz', enabled: false }), entry({ text: '02' })],
      [[2]],
    ],
    ['an entry that parses to nothing still sends', [entry({ text: '0x' })], [[]]],
  ])('%s', (_, entries, payloads) => {
    expect(sequencePayloads(entries)).toEqual(payloads)
  })

  it.each([
    ['only blank entries', [entry({ text: '' }), entry({ text: '  ' })]],
    ['only disabled entries', [entry({ text: '01', enabled: false })]],
    ['no entries', []],
  ])('%s fail with ms.noEnabled', (_, entries) => {
    const failure = (() => {
      try {
        sequencePayloads(entries)
      } catch (e) {
        return e
      }
    })()
    expect(failure).toBeInstanceOf(TextKeyError)
    expect(failure).toMatchObject({ key: 'ms.noEnabled' })
  })

  it('stops at the first entry that does not parse', () => {
    expect(() =>
      sequencePayloads([entry({ text: '01' }), entry({ text: 'A\\x4', mode: 'ascii' }), entry({ text: 'GG' })]),
    ).toThrow('invalid \\xNN escape at offset 1')
  })
})

describe('a stored channel list with broken entries', () => {
  it('loads with the well-formed entries only, read by the import rules', () => {
    const stored = JSON.stringify([
      { id: 1, name: 'A', type: 'udp', multiSend: [{ comment: 'no text' }, { text: '01', enabled: 0 }, 'x'] },
      { id: 2, name: 'B', type: 'udp', multiSend: { text: '01' } },
    ])
    const { channels } = loadChannels(stored)
    expect(channels.map((c) => c.multiSend)).toEqual([[entry({ text: '01' })], []])
  })
})

import { describe, expect, it } from 'vitest'
import { isBlank, parseEscapes, parseHex } from '../../src/lib/sendText'

describe('parseHex', () => {
  it.each([
    ['01 0x0A f', [0x01, 0x0a, 0x0f]],
    ['0x', []],
    ['0X0a 0XFF', [0x0a, 0xff]],
    ['  \t\n', []],
    ['01\u00a002', [1, 2]], // no-break space
    ['01\u300002', [1, 2]], // ideographic space
    ['01\u008502', [1, 2]], // next line: white space by the Unicode property, unlike \s
    ['01\u2028\u2029  02', [1, 2]],
  ])('%j gives %j', (text, bytes) => {
    expect(parseHex(text)).toEqual(bytes)
  })

  it.each([
    ['01 02 GG', "invalid hex token #3: 'GG'"],
    ['0x123', "invalid hex token #1: '0x123'"],
    ['1G', "invalid hex token #1: '1G'"],
    // empty tokens after the prefix still count in the numbering
    ['0x 0x zz', "invalid hex token #3: 'zz'"],
    ['0x0x1', "invalid hex token #1: '0x0x1'"],
    // U+FEFF is no white space by the property, so it stays part of the token
    ['01\ufeff02', "invalid hex token #1: '01\ufeff02'"],
    ['+1', "invalid hex token #1: '+1'"],
  ])('%j fails with %j', (text, message) => {
    expect(() => parseHex(text)).toThrow(new Error(message))
  })
})

describe('parseEscapes', () => {
  it.each([
    ['Hi', [0x48, 0x69]],
    ['a\\qb', [0x61, 0x5c, 0x71, 0x62]],
    ['ab\\', [0x61, 0x62, 0x5c]],
    ['\\', [0x5c]],
    ['\\r\\n\\t\\\\', [13, 10, 9, 92]],
    ['\\x41\\x0a\\xFf', [0x41, 0x0a, 0xff]],
    ['\\x412', [0x41, 0x32]],
    ['\u00e9', [0xc3, 0xa9]],
    ['\u20ac', [0xe2, 0x82, 0xac]],
    ['😀', [0xf0, 0x9f, 0x98, 0x80]],
    ['\\😀', [0x5c, 0xf0, 0x9f, 0x98, 0x80]],
    ['\\\\x41', [92, 0x78, 0x34, 0x31]],
    ['\ud800', [0xef, 0xbf, 0xbd]], // a lone surrogate cannot be UTF-8: U+FFFD
  ])('%j gives %j', (text, bytes) => {
    expect(parseEscapes(text)).toEqual(bytes)
  })

  it.each([
    ['A\\x4', 1],
    ['😀\\x4', 2], // offsets count UTF-16 code units
    ['\\x', 0],
    ['ab\\xg1', 2],
    ['\\x4 ', 0],
    ['é\\x\\x41', 1],
  ])('%j fails at offset %i', (text, offset) => {
    expect(() => parseEscapes(text)).toThrow(new Error(`invalid \\xNN escape at offset ${offset}`))
  })
})

describe('isBlank', () => {
  it.each([
    ['', true],
    [' \t\r\n', true],
    ['\u3000\u00a0\u0085', true],
    ['\ufeff', false],
    [' x ', false],
  ])('%j is blank: %s', (text, blank) => {
    expect(isBlank(text)).toBe(blank)
  })
})

// Readers of the send text: hexadecimal tokens, and text with backslash escapes.

const WHITE_SPACE_RUN = /\p{White_Space}+/u
const HEX_DIGITS = /^[0-9A-Fa-f]{1,2}$/
const HEX_PAIR = /^[0-9A-Fa-f]{2}$/

/** True for a text that is empty or holds only white space (the Unicode property). */
export function isBlank(text: string): boolean {
  return /^\p{White_Space}*$/u.test(text)
}

/**
 * Bytes of a hexadecimal text: tokens split at white space, numbered from 1, each one or two
 * digits after an optional 0x/0X. Throws an Error naming the first bad token as typed.
 */
export function parseHex(text: string): number[] {
  const bytes: number[] = []
  const tokens = text.split(WHITE_SPACE_RUN).filter((piece) => piece.length > 0)
  tokens.forEach((token, index) => {
    const digits = token.startsWith('0x') || token.startsWith('0X') ? token.slice(2) : token
    if (digits.length === 0) return
    if (!HEX_DIGITS.test(digits)) throw new Error(`invalid hex token #${index + 1}: '${token}'`)
    bytes.push(parseInt(digits, 16))
  })
  return bytes
}

/** Appends the UTF-8 encoding of one code point (a lone surrogate is written as U+FFFD). */
function pushUtf8(out: number[], codePoint: number): void {
  let cp = codePoint
  if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd
  if (cp < 0x80) {
    out.push(cp)
  } else if (cp < 0x800) {
    out.push(0xc0 | (cp >> 6), 0x80 | (cp & 0x3f))
  } else if (cp < 0x10000) {
    out.push(0xe0 | (cp >> 12), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f))
  } else {
    out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3f), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f))
  }
}

const SIMPLE_ESCAPES = new Map<string, number>([
  ['r', 13],
  ['n', 10],
  ['t', 9],
  ['\\', 92],
])

/**
 * Bytes of a text with escapes: \r \n \t \\ and \xNN; any other character as UTF-8; an unknown
 * escape stays as typed and a final lone backslash is itself. Throws on a \x without two hex
 * digits, naming the backslash's offset in UTF-16 code units.
 */
export function parseEscapes(text: string): number[] {
  const bytes: number[] = []
  let i = 0
  while (i < text.length) {
    const cp = text.codePointAt(i)!
    const width = cp > 0xffff ? 2 : 1
    if (cp !== 92) {
      pushUtf8(bytes, cp)
      i += width
      continue
    }
    if (i + 1 >= text.length) {
      bytes.push(92)
      break
    }
    const next = text[i + 1]
    const simple = SIMPLE_ESCAPES.get(next)
    if (simple !== undefined) {
      bytes.push(simple)
      i += 2
    } else if (next === 'x') {
      const pair = text.slice(i + 2, i + 4)
      if (!HEX_PAIR.test(pair)) throw new Error(`invalid \\xNN escape at offset ${i}`)
      bytes.push(parseInt(pair, 16))
      i += 4
    } else {
      bytes.push(92)
      i += 1 // the next character is added as itself by the loop
    }
  }
  return bytes
}

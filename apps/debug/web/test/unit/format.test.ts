import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  formatAscii,
  formatBytes,
  formatBytesRange,
  formatClock,
  formatDate,
  formattedLength,
  formatHex,
} from '../../src/lib/bytesFormat'

describe('formatHex and formatAscii', () => {
  it.each([
    [[0x48, 0x69, 0x0d, 0x0a], '48 69 0D 0A', 'Hi..'],
    [[], '', ''],
    [[0, 31, 32, 126, 127, 255], '00 1F 20 7E 7F FF', '.. ~..'],
    [[0x01, 0x0a, 0xff], '01 0A FF', '...'],
  ])('%j', (list, hex, ascii) => {
    for (const bytes of [list, Uint8Array.from(list)]) {
      expect(formatHex(bytes)).toBe(hex)
      expect(formatAscii(bytes)).toBe(ascii)
      expect(formattedLength(bytes.length, 'hex')).toBe(hex.length)
      expect(formattedLength(bytes.length, 'ascii')).toBe(ascii.length)
      expect(formatBytes(bytes, 'ascii')).toBe(ascii)
    }
  })

  it('shows a multi-byte character as one full stop per byte, never as text', () => {
    expect(formatAscii(new TextEncoder().encode('é<b>'))).toBe('..<b>')
  })

  it('makes any range of the text from the bytes it shows, as the whole text cut there would read', () => {
    // Every range of every length up to 7 bytes, including ranges that start before the text,
    // end past it, or are empty: each must equal the same cut of the whole text.
    for (let n = 0; n <= 7; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => 0x41 + i * 37)
      for (const mode of ['hex', 'ascii'] as const) {
        const whole = formatBytes(bytes, mode)
        for (let from = -2; from <= whole.length + 1; from++) {
          for (let to = from; to <= whole.length + 2; to++) {
            expect(formatBytesRange(bytes, mode, from, to), `${n} bytes ${mode} [${from}, ${to})`).toBe(
              whole.slice(Math.max(0, from), Math.max(0, to)),
            )
          }
        }
      }
    }
  })
})

describe('local date and time', () => {
  const zone = process.env.TZ
  beforeAll(() => {
    process.env.TZ = 'Asia/Kolkata' // +05:30, so a UTC rendering would show
  })
  afterAll(() => {
    process.env.TZ = zone
  })

  it.each([
    [Date.UTC(2024, 0, 30, 23, 35, 3, 7), '2024-01-31', '05:05:03.007'],
    [Date.UTC(2024, 1, 29, 3, 29, 59, 999), '2024-02-29', '08:59:59.999'],
    [Date.UTC(1999, 11, 31, 18, 30, 0, 0), '2000-01-01', '00:00:00.000'],
  ])('%i is %s %s', (at, date, clock) => {
    expect(formatDate(at)).toBe(date)
    expect(formatClock(at)).toBe(clock)
  })
})

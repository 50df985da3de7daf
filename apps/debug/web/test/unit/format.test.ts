import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import {
  formatAscii,
  formatBytes,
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

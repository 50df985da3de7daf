// Bytes and times as the traffic view and the text log write them.

import type { ByteMode } from './traffic'

const HEX = Array.from({ length: 256 }, (_, b) => b.toString(16).toUpperCase().padStart(2, '0'))
// Printable ASCII as itself, every other byte as a full stop.
const SHOWN = Array.from({ length: 256 }, (_, b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '.'))

/** Each byte as two upper-case hex digits, separated by single blanks ("01 0A FF"). */
export function formatHex(bytes: ArrayLike<number>): string {
  const parts = new Array<string>(bytes.length)
  for (let i = 0; i < bytes.length; i++) parts[i] = HEX[bytes[i] & 0xff]
  return parts.join(' ')
}

/** Each byte from 32 to 126 as its character, every other byte as ".". */
export function formatAscii(bytes: ArrayLike<number>): string {
  const parts = new Array<string>(bytes.length)
  for (let i = 0; i < bytes.length; i++) parts[i] = SHOWN[bytes[i] & 0xff]
  return parts.join('')
}

/** The bytes in the given display mode. */
export function formatBytes(bytes: ArrayLike<number>, mode: ByteMode): string {
  return mode === 'ascii' ? formatAscii(bytes) : formatHex(bytes)
}

/** Length of formatBytes' text, without making it. */
export function formattedLength(byteCount: number, mode: ByteMode): number {
  if (mode === 'ascii') return byteCount
  return byteCount === 0 ? 0 : byteCount * 3 - 1
}

/**
 * Characters [from, to) of formatBytes(bytes, mode), made from the bytes they show only, so a
 * few lines of a long message cost what they show, not the whole message.
 */
export function formatBytesRange(bytes: Uint8Array, mode: ByteMode, from: number, to: number): string {
  const start = Math.max(0, from)
  const end = Math.min(to, formattedLength(bytes.length, mode))
  if (start >= end) return ''
  if (mode === 'ascii') return formatAscii(bytes.subarray(start, end))
  // In hex, byte i is the characters 3i and 3i + 1, and the blank at 3i + 2 comes only with the
  // byte after it: so the bytes from start / 3 to end / 3 (rounded down) are made.
  const firstByte = Math.floor(start / 3)
  const text = formatHex(bytes.subarray(firstByte, Math.floor(end / 3) + 1))
  return text.slice(start - firstByte * 3, end - firstByte * 3)
}

const two = (n: number) => String(n).padStart(2, '0')

/** Local time of `atMs` as HH:MM:SS.mmm. */
export function formatClock(atMs: number): string {
  const d = new Date(atMs)
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`
}

/** Local date of `atMs` as YYYY-MM-DD. */
export function formatDate(atMs: number): string {
  const d = new Date(atMs)
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

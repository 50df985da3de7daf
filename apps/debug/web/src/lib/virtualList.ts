// The rows of a long list that are in view, for a list that draws only those.

/** Lines a row of `chars` monospace characters takes when wrapped at any character. */
export function wrappedLines(chars: number, columns: number): number {
  if (columns < 1) return Math.max(1, chars)
  return Math.max(1, Math.ceil(chars / columns))
}

/** offsets[i] = top of row i; offsets[count] = the height of the whole list. */
export function rowOffsets(count: number, heightOf: (index: number) => number): Float64Array {
  const offsets = new Float64Array(count + 1)
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + heightOf(i)
  return offsets
}

/** The rows to draw: [start, end), with their top and the space left below them. */
export interface RowWindow {
  start: number
  end: number
  padTop: number
  padBottom: number
}

// The first index i in [0, count] with offsets[i] past y (or at it, with `orAt`); count when none.
function firstPast(offsets: Float64Array, y: number, orAt: boolean): number {
  let low = 0
  let high = offsets.length - 1
  while (low < high) {
    const mid = (low + high) >> 1
    if (offsets[mid] < y || (!orAt && offsets[mid] === y)) low = mid + 1
    else high = mid
  }
  return low
}

/** The rows that meet [scrollTop - overscan, scrollTop + viewport + overscan]. */
export function visibleRows(offsets: Float64Array, scrollTop: number, viewport: number, overscan: number): RowWindow {
  const count = offsets.length - 1
  const total = offsets[count]
  if (count === 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 }
  const top = Math.max(0, scrollTop - overscan)
  const bottom = Math.max(top, scrollTop + viewport + overscan)
  // The first row whose bottom is past the top, up to the last row whose top is above the bottom.
  const start = Math.min(Math.max(0, firstPast(offsets, top, false) - 1), count - 1)
  const end = Math.min(count, Math.max(start + 1, firstPast(offsets, bottom, true)))
  return { start, end, padTop: offsets[start], padBottom: total - offsets[end] }
}

/** The part of one row that is in view: its visual lines [from, to) counted within the row. */
export interface RowSlice {
  row: number
  from: number
  to: number
}

/**
 * The rows that meet the visual lines [first, last) of a list whose row i starts at line
 * lineStarts[i] (lineStarts[count] = all lines), with the lines of each that fall inside.
 */
export function rowSlices(lineStarts: Float64Array, first: number, last: number): RowSlice[] {
  const count = lineStarts.length - 1
  const total = lineStarts[count]
  const from = Math.max(0, first)
  const to = Math.min(total, last)
  const slices: RowSlice[] = []
  if (count === 0 || from >= to) return slices
  let row = Math.max(0, firstPast(lineStarts, from, false) - 1)
  for (let line = from; line < to && row < count; row++) {
    const start = lineStarts[row]
    const end = Math.min(lineStarts[row + 1], to)
    if (end <= line) continue
    slices.push({ row, from: line - start, to: end - start })
    line = end
  }
  return slices
}

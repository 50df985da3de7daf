import { describe, expect, it } from 'vitest'
import { frameCoalescer, frameTurns } from '../../src/lib/frameCoalescer'
import { fakeFrames } from './fakeFrames'
import { rowOffsets, rowSlices, visibleRows, wrappedLines } from '../../src/lib/virtualList'

describe('wrappedLines', () => {
  it.each([
    [0, 80, 1],
    [80, 80, 1],
    [81, 80, 2],
    [24575, 120, 205],
    [5, 0, 5],
  ])('%i characters in %i columns take %i lines', (chars, columns, lines) => {
    expect(wrappedLines(chars, columns)).toBe(lines)
  })
})

describe('visibleRows', () => {
  // 10 rows of 20 px, then one of 200 px, then 10 of 20 px: 600 px in all
  const heights = [...Array(10).fill(20), 200, ...Array(10).fill(20)]
  const offsets = rowOffsets(heights.length, (i) => heights[i])

  it('sums the heights', () => {
    expect(offsets[0]).toBe(0)
    expect(offsets[11]).toBe(400)
    expect(offsets[21]).toBe(600)
  })

  it.each([
    ['the top', 0, 100, 0, { start: 0, end: 5, padTop: 0, padBottom: 500 }],
    ['inside the tall row', 250, 50, 0, { start: 10, end: 11, padTop: 200, padBottom: 200 }],
    ['the bottom', 500, 100, 0, { start: 16, end: 21, padTop: 500, padBottom: 0 }],
    ['with overscan', 100, 40, 30, { start: 3, end: 9, padTop: 60, padBottom: 420 }],
    ['scrolled past the end', 5000, 100, 0, { start: 20, end: 21, padTop: 580, padBottom: 0 }],
    ['a viewport taller than the list', 0, 10000, 0, { start: 0, end: 21, padTop: 0, padBottom: 0 }],
  ])('at %s', (_, top, viewport, overscan, window) => {
    expect(visibleRows(offsets, top, viewport, overscan)).toEqual(window)
  })

  it('is empty for no rows', () => {
    expect(
      visibleRows(
        rowOffsets(0, () => 1),
        0,
        100,
        10,
      ),
    ).toEqual({ start: 0, end: 0, padTop: 0, padBottom: 0 })
  })
})

describe('frameCoalescer', () => {
  it('runs once per frame however often it is asked, and not after cancel', () => {
    const frames = fakeFrames()
    let runs = 0
    const coalescer = frameCoalescer(() => runs++, 0, frames)
    for (let i = 0; i < 10; i++) coalescer.schedule()
    expect(frames.waiting).toBe(1)
    frames.frame(16)
    expect(runs).toBe(1)
    coalescer.schedule()
    coalescer.cancel()
    frames.frame(32)
    expect(runs).toBe(1)
  })

  it('waits for the first frame at least the minimum interval after the last run', () => {
    const frames = fakeFrames()
    const ran: number[] = []
    const coalescer = frameCoalescer(() => ran.push(frames.time), 100, frames)
    coalescer.schedule()
    frames.frame(16)
    coalescer.schedule()
    for (const at of [32, 48, 100, 115, 116, 132]) frames.frame(at)
    expect(ran).toEqual([16, 116])
    expect(frames.waiting).toBe(0)
  })

  it('runs one of those that take turns per frame, the others at the frames after', () => {
    const frames = fakeFrames()
    const turns = frameTurns()
    const ran: string[] = []
    const parts = ['rows', 'counters', 'clients'].map((name) =>
      frameCoalescer(() => ran.push(`${name}@${frames.time}`), 100, frames, turns),
    )
    const alone = frameCoalescer(() => ran.push(`alone@${frames.time}`), 0, frames)
    for (const part of [...parts, alone]) part.schedule()
    for (const at of [16, 32, 48, 64]) frames.frame(at)
    expect(ran).toEqual(['rows@16', 'alone@16', 'counters@32', 'clients@48'])
    expect(frames.waiting).toBe(0)

    // Frames that all carry one time stamp (a clock standing still) still run every member.
    ran.length = 0
    for (const part of parts) part.schedule()
    for (let i = 0; i < 6; i++) frames.frame(500)
    expect(ran).toEqual(['rows@500', 'counters@500', 'clients@500'])
  })
})

describe('rowSlices', () => {
  // rows of 1, 5, 1 and 3 lines: lines 0 | 1-5 | 6 | 7-9
  const starts = rowOffsets(4, (i) => [1, 5, 1, 3][i])

  it.each([
    [
      'everything',
      0,
      10,
      [
        { row: 0, from: 0, to: 1 },
        { row: 1, from: 0, to: 5 },
        { row: 2, from: 0, to: 1 },
        { row: 3, from: 0, to: 3 },
      ],
    ],
    ['the middle of a tall row', 2, 4, [{ row: 1, from: 1, to: 3 }]],
    [
      'across a row edge',
      4,
      8,
      [
        { row: 1, from: 3, to: 5 },
        { row: 2, from: 0, to: 1 },
        { row: 3, from: 0, to: 1 },
      ],
    ],
    ['past the end', 9, 40, [{ row: 3, from: 2, to: 3 }]],
    ['before the start', -5, 1, [{ row: 0, from: 0, to: 1 }]],
    ['nothing', 4, 4, []],
  ])('%s', (_, first, last, slices) => {
    expect(rowSlices(starts, first, last)).toEqual(slices)
  })

  it('is empty for no rows', () => {
    expect(
      rowSlices(
        rowOffsets(0, () => 1),
        0,
        10,
      ),
    ).toEqual([])
  })
})

// Intervals of timed sends: never under the backend's 20 ms floor.

export const MIN_INTERVAL_MS = 20
export const DEFAULT_LOOP_MS = 1000
/** The largest value the interval and gap fields offer (an hour); their width is made for it. */
export const MAX_INTERVAL_MS = 3_600_000
/** The largest file chunk the chunk field offers (4 MiB). */
export const MAX_CHUNK_BYTES = 4_194_304

/** The loop interval: loopMs rounded down, at least 20; an unset or unreadable value is 1000. */
export function loopInterval(loopMs: number | null | undefined): number {
  const value = typeof loopMs === 'number' && Number.isFinite(loopMs) ? loopMs : DEFAULT_LOOP_MS
  return Math.max(MIN_INTERVAL_MS, Math.floor(value))
}

/** The sequence interval: the field rounded down, at least 20; empty or not a number is 20. */
export function sequenceInterval(fieldValue: number | string | null | undefined): number {
  const value = typeof fieldValue === 'string' ? Number(fieldValue.trim() === '' ? NaN : fieldValue) : fieldValue
  if (typeof value !== 'number' || !Number.isFinite(value)) return MIN_INTERVAL_MS
  return Math.max(MIN_INTERVAL_MS, Math.floor(value))
}

/** A whole number at least `min`, from a field that may be empty: `fallback` then. */
export function wholeAtLeast(value: number | null | undefined, min: number, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return Math.max(min, fallback)
  return Math.max(min, Math.floor(value))
}

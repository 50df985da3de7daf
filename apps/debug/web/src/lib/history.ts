// The send history of a channel and browsing it with the arrow keys.

import type { ByteMode, HistoryEntry } from './traffic'

export const HISTORY_LIMIT = 50
/** The browsing cursor when not browsing. */
export const NOT_BROWSING = -1

/** The history with `entry` remembered: appended unless the last is the same, newest 50 kept. */
export function remember(history: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  const last = history[history.length - 1]
  if (last && last.text === entry.text && last.mode === entry.mode) return [...history]
  const next = [...history, { text: entry.text, mode: entry.mode }]
  return next.length > HISTORY_LIMIT ? next.slice(next.length - HISTORY_LIMIT) : next
}

/** Where one arrow key leaves browsing: the cursor, the draft, and the mode to set (null: keep). */
export interface BrowseStep {
  cursor: number
  draft: string
  mode: ByteMode | null
}

/**
 * One step through a non-empty history; the cursor counts from the newest (0). Up goes one
 * older (stopping at the oldest); down goes one newer, and from the newest or while not
 * browsing ends browsing with an empty draft.
 */
export function browseHistory(history: readonly HistoryEntry[], cursor: number, key: 'up' | 'down'): BrowseStep {
  const newest = history.length - 1
  let next: number
  if (key === 'up') {
    next = Math.min(cursor + 1, newest)
  } else {
    if (cursor <= 0) return { cursor: NOT_BROWSING, draft: '', mode: null }
    next = cursor - 1
  }
  const entry = history[newest - next]
  return { cursor: next, draft: entry.text, mode: entry.mode }
}

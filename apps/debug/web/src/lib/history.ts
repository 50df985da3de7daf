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

/** Where one arrow key leaves browsing: the cursor, the draft, its mode, and the kept draft. */
export interface BrowseStep {
  cursor: number
  draft: string
  mode: ByteMode
  /** The draft typed before browsing began, given back when browsing ends; null when not browsing. */
  kept: HistoryEntry | null
}

/**
 * One step through a non-empty history; the cursor counts from the newest (0). Up goes one
 * older (stopping at the oldest) and, when browsing begins, keeps the draft being typed; down
 * goes one newer, and from the newest ends browsing with the kept draft back. Null when the key
 * does nothing here: down while not browsing.
 */
export function browseHistory(
  history: readonly HistoryEntry[],
  cursor: number,
  key: 'up' | 'down',
  draft: HistoryEntry,
  kept: HistoryEntry | null,
): BrowseStep | null {
  const newest = history.length - 1
  if (key === 'down' && cursor === NOT_BROWSING) return null
  if (key === 'down' && cursor <= 0) {
    const back = kept ?? { text: '', mode: draft.mode }
    return { cursor: NOT_BROWSING, draft: back.text, mode: back.mode, kept: null }
  }
  const next = key === 'up' ? Math.min(cursor + 1, newest) : cursor - 1
  const entry = history[newest - next]
  return { cursor: next, draft: entry.text, mode: entry.mode, kept: cursor === NOT_BROWSING ? { ...draft } : kept }
}

/** True when the caret at `at` is on the first line of `text` (no line break before it). */
export function onFirstLine(text: string, at: number): boolean {
  return !text.slice(0, at).includes('\n')
}

/** True when the caret at `at` is on the last line of `text` (no line break after it). */
export function onLastLine(text: string, at: number): boolean {
  return !text.slice(at).includes('\n')
}

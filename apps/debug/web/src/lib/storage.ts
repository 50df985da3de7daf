// Local storage that never throws: a page whose storage is full or refused keeps working, and
// a caller whose value must survive a restart learns that it did not.

/** The stored text under `key`, or null when absent or unreadable. */
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

/** The outcome of a write: kept, or the failure the storage threw (full or refused). */
export type StoreOutcome = { ok: true } | { ok: false; error: unknown }

/** Stores `value` under `key`; a failure is answered, not thrown (the value lives until the page closes). */
export function writeStored(key: string, value: string): StoreOutcome {
  try {
    window.localStorage.setItem(key, value)
    return { ok: true }
  } catch (error) {
    return { ok: false, error }
  }
}

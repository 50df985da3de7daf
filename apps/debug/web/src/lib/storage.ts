// Local storage that never throws: a page whose storage is full or refused keeps working.

/** The stored text under `key`, or null when absent or unreadable. */
export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

/** Stores `value` under `key`; a storage failure is ignored. */
export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    // Full or refused storage: the value lives until the page closes.
  }
}

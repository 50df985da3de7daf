// Keyboard focus inside a modal dialog: what can take focus, and where Tab goes next.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

/** The elements under `root` that Tab stops at, in document order; hidden ones are left out. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden',
  )
}

/**
 * Where Tab (or Shift+Tab) must send focus so that it stays among `items`, or null where the
 * browser's own move already stays inside (focus in the middle of the list).
 */
export function nextFocusOnTab<T>(items: readonly T[], active: unknown, backwards: boolean): T | null {
  if (items.length === 0) return null
  const at = items.indexOf(active as T)
  if (at === -1) return backwards ? items[items.length - 1] : items[0]
  if (backwards && at === 0) return items[items.length - 1]
  if (!backwards && at === items.length - 1) return items[0]
  return null
}

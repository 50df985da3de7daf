// What the functions page_traffic.mjs runs in the page find there: the event source of its
// stand-in shell, and chromium's heap figure (with --enable-precise-memory-info).
interface Window {
  __emit(event: string, payload: unknown): void
}
interface Performance {
  readonly memory?: { usedJSHeapSize: number }
}

// Values that change with every received batch, drawn on the traffic view's beat: the webview
// relayouts and repaints what changed text, and doing that per batch under a flood costs more
// than the rows themselves.
import { onScopeDispose, shallowRef, watch, type Ref } from 'vue'
import { frameCoalescer, frameTurns, type FrameApi } from '../lib/frameCoalescer'

/** How often a streaming part of the window redraws at most: the traffic rows and the counters. */
export const STREAM_REDRAW_MS = 100
/** The streaming parts take turns: one of them redraws in any one frame (see FrameTurns). */
export const STREAM_TURNS = frameTurns()

/**
 * `read()` as last drawn: taken again at most once per `STREAM_REDRAW_MS` while what it reads
 * changes, so the value drawn ends at the exact one a beat after the last change. A change of
 * `key()` (the thing shown, e.g. the selected channel) is drawn at once.
 */
export function useBeat<T>(read: () => T, key: () => unknown = () => null, frames?: FrameApi): Readonly<Ref<T>> {
  const shown = shallowRef(read())
  const beat = frameCoalescer(() => (shown.value = read()), STREAM_REDRAW_MS, frames, STREAM_TURNS)
  watch(read, () => beat.schedule())
  watch(key, () => {
    beat.cancel()
    shown.value = read()
  })
  onScopeDispose(() => beat.cancel())
  return shown
}

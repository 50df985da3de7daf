// Runs a piece of work at most once per animation frame, however often it is asked for, and
// optionally no more often than a minimum interval.

/** A scheduler: schedule() asks for one run at a coming frame; cancel() drops a pending one. */
export interface FrameCoalescer {
  schedule(): void
  cancel(): void
}

/** The frame source and clock (the browser's by default; tests give their own). */
export interface FrameApi {
  request: (callback: () => void) => number
  cancel: (handle: number) => void
  now: () => number
}

const browserFrames: FrameApi = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
  now: () => performance.now(),
}

/**
 * Coalesces every schedule() into one call of `run` at the next frame that is at least
 * `minIntervalMs` after the previous run.
 */
export function frameCoalescer(run: () => void, minIntervalMs = 0, frames: FrameApi = browserFrames): FrameCoalescer {
  let pending: number | null = null
  let lastRun = -Infinity
  const onFrame = () => {
    if (frames.now() - lastRun < minIntervalMs) {
      pending = frames.request(onFrame)
      return
    }
    pending = null
    lastRun = frames.now()
    run()
  }
  return {
    schedule() {
      if (pending === null) pending = frames.request(onFrame)
    },
    cancel() {
      if (pending !== null) frames.cancel(pending)
      pending = null
    },
  }
}

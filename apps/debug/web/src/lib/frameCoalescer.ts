// Runs a piece of work at most once per animation frame, however often it is asked for.

/** A scheduler: schedule() asks for one run at the next frame; cancel() drops a pending one. */
export interface FrameCoalescer {
  schedule(): void
  cancel(): void
}

type FrameApi = {
  request: (callback: () => void) => number
  cancel: (handle: number) => void
}

const browserFrames: FrameApi = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
}

/** Coalesces every schedule() before the next frame into one call of `run`. */
export function frameCoalescer(run: () => void, frames: FrameApi = browserFrames): FrameCoalescer {
  let pending: number | null = null
  return {
    schedule() {
      if (pending !== null) return
      pending = frames.request(() => {
        pending = null
        run()
      })
    },
    cancel() {
      if (pending !== null) frames.cancel(pending)
      pending = null
    },
  }
}

// Runs a piece of work at most once per animation frame, however often it is asked for, and
// optionally no more often than a minimum interval.

/** A scheduler: schedule() asks for one run at a coming frame; cancel() drops a pending one. */
export interface FrameCoalescer {
  schedule(): void
  cancel(): void
}

/** The frame source and clock (the browser's by default; tests give their own). */
export interface FrameApi {
  /** Calls `callback` at the next frame with that frame's time stamp, the same for every callback of the frame. */
  request: (callback: (frameTime: number) => void) => number
  cancel: (handle: number) => void
  now: () => number
}

const browserFrames: FrameApi = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
  now: () => performance.now(),
}

/**
 * Coalescers that take turns: at most one of them runs in any one frame, and the others wait
 * for the next. Two parts of the window that change in the same frame are repainted by the
 * webview as one rectangle around both, with everything between them, when they are far apart.
 */
export interface FrameTurns {
  /** The time stamp of the last frame a member ran in. */
  taken: number
}

const MAX_TURNS_GIVEN = 3

export function frameTurns(): FrameTurns {
  return { taken: -1 }
}

/**
 * Coalesces every schedule() into one call of `run` at the next frame that is at least
 * `minIntervalMs` after the previous run (and, with `turns`, in which no other member ran).
 */
export function frameCoalescer(
  run: () => void,
  minIntervalMs = 0,
  frames: FrameApi = browserFrames,
  turns?: FrameTurns,
): FrameCoalescer {
  let pending: number | null = null
  let lastRun = -Infinity
  // Frames in a row it gave its turn away in: a few at most, since a clock that stands still (a
  // test's) gives every frame the same time stamp, and the turn would then never come.
  let turnsGiven = 0
  const onFrame = (frameTime: number) => {
    const turnTaken = turns?.taken === frameTime && turnsGiven < MAX_TURNS_GIVEN
    if (frames.now() - lastRun < minIntervalMs || turnTaken) {
      if (turnTaken) turnsGiven++
      pending = frames.request(onFrame)
      return
    }
    pending = null
    turnsGiven = 0
    lastRun = frames.now()
    if (turns) turns.taken = frameTime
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

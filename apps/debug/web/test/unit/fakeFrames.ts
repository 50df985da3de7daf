// Animation frames a test runs by hand, on a clock it sets.
export function fakeFrames() {
  let queued: ((frameTime: number) => void)[] = []
  const api = {
    time: 0,
    request: (cb: (frameTime: number) => void) => queued.push(cb),
    cancel: (h: number) => (queued[h - 1] = () => {}),
    now: () => api.time,
    frame(at: number) {
      api.time = at
      const due = queued
      queued = []
      due.forEach((cb) => cb(at))
    },
    get waiting() {
      return queued.length
    },
  }
  return api
}

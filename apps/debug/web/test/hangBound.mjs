// @ts-check
// The one bound on a wait in the page's tests (Vitest: unit, backend and browser tests) and the
// window tests (apps/debug/shell/tests, also their benchmarks' shared driver code). A test waits
// for the event it needs; this bound only ends a hang, so a slow machine never decides a result.
// Plain JavaScript, so node runs the window tests with it.
//
// Ten times the slowest time seen on 2 loaded cores: every suite pinned to two cores
// (taskset -c 2-3) beside `stress-ng --cpu 4` on the same two, the machine's load average near
// 50 from other work. Slowest seen: a browser test 59.6 s (every notice of the update panel, one
// check each); a window test's wait 30.9 s (opening a session, which starts the program); a unit
// test 4.6 s (the 5001st message); a backend test 0.3 s. Vitest's per-test, hook and expect.poll
// time-outs, playwright's and the WebDriver session's time-outs all take it.
export const HANG_BOUND_MS = 600_000

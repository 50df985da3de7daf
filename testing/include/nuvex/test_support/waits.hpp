#pragma once
// The one bound on every wait in the C++ suites, and the waits built on it.
//
// A test waits for the event it needs; the bound only ends a hang. It is ten times the slowest
// wait seen on two loaded cores (a 100 MB request line refused by the headless host under the
// ASan build beside a full CPU load, about 6 s), so no machine that still works reaches it.

#include <chrono>
#include <future>
#include <thread>

namespace nuvex::test_support {

/// How long any wait by condition may take before the test calls it a hang.
inline constexpr std::chrono::seconds patience{60};

/// A window in which something must NOT happen: many ticks of any interval the tests use. It can
/// only let a fault slip through on a slow machine, never fail a sound run.
inline constexpr std::chrono::milliseconds quiet_window{300};

/// Polls `done()` from this thread, which runs nothing else, until it holds or `bound` passes.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds bound = patience) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Whether `future` is ready within `bound`.
template <class T>
bool ready_within(const std::future<T>& future, std::chrono::milliseconds bound = patience) {
  return future.wait_for(bound) == std::future_status::ready;
}

}  // namespace nuvex::test_support

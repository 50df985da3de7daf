#pragma once
// Helpers for driving the runtime from tests without timed assertions.

#include <asio.hpp>

#include <chrono>
#include <thread>

namespace nuvex::runtime::testing {

/// Generous bound for anything that should happen "soon"; only a hang reaches it.
inline constexpr std::chrono::seconds patience{20};

/// Runs the single-threaded context until `done()` holds or the bound passes.
template <class Done>
bool run_until(asio::io_context& context, Done done) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done() && std::chrono::steady_clock::now() < end) {
    context.restart();
    if (context.run_one_for(std::chrono::milliseconds(5)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return done();
}

/// Runs every handler that is ready now, without waiting for timers or I/O.
inline void run_ready(asio::io_context& context) {
  context.restart();
  context.poll();
}

/// Waits (on this thread, which runs nothing) until `done()` holds or the bound passes.
template <class Done>
bool wait_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace nuvex::runtime::testing

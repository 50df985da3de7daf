#pragma once
// Running a test's own single-threaded io_context, without timed assertions: what the runtime's
// tests share beside the test tools.

#include <asio.hpp>

#include <chrono>
#include <thread>

#include <nuvex/test_support/waits.hpp>

namespace nuvex::runtime {

/// Runs the single-threaded context until `done()` holds or the bound passes.
template <class Done>
bool run_until(asio::io_context& context, Done done) {
  const auto end = std::chrono::steady_clock::now() + test_support::patience;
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

}  // namespace nuvex::runtime

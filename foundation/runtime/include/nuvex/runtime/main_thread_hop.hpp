#pragma once
// Handing work to the window's main thread, with back-pressure.

#include <nuvex/runtime/semaphore.hpp>

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace nuvex::runtime {

/// Posts functions to the main thread (the window shell implements it on its main loop).
class MainThreadHop {
 public:
  virtual ~MainThreadHop() = default;
  /// Queues `fn` to run on the main thread; callable from any thread; never waits. A function
  /// that is never run (the loop ended) is destroyed.
  virtual void post(std::function<void()> fn) = 0;
};

/// A MainThreadHop with a bound on functions posted but not yet taken by the main thread, so a
/// stalled main thread applies back-pressure instead of growing memory.
class BoundedHop {
 public:
  /// Default bound on functions in flight.
  static constexpr std::size_t default_in_flight = 4;

  /// Wraps `hop`; at most `max_in_flight` (at least 1) posted functions wait to be taken.
  explicit BoundedHop(std::shared_ptr<MainThreadHop> hop,
                      std::size_t max_in_flight = default_in_flight);

  /// Posts `fn`, first waiting while `max_in_flight` posted functions are not yet taken.
  /// Returns once posted; does not wait for fn to run. Throws std::system_error
  /// (operation_aborted) if the task is cancelled while waiting.
  asio::awaitable<void> run(std::function<void()> fn);

 private:
  std::shared_ptr<MainThreadHop> hop_;
  std::shared_ptr<Semaphore> in_flight_;
};

}  // namespace nuvex::runtime

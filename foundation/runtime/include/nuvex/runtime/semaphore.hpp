#pragma once
// Asynchronous counting semaphore whose permits are shared handles.
//
// A Permit may be copied (for example one copy per side of a connection); the permit returns to
// the semaphore when the last copy is dropped. Waiters are served in arrival order; a waiter
// whose operation is cancelled (or whose task is aborted) leaves the queue at once.

#include <nuvex/runtime/detail/wait_list.hpp>

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace nuvex::runtime {

namespace detail {
class SemaphoreState;
}

/// One permit of a Semaphore, shared by all copies; returned when the last copy is dropped.
class Permit {
 public:
  /// An empty permit that holds nothing.
  Permit() = default;

  /// True while this copy holds (a share of) a permit.
  bool valid() const noexcept { return hold_ != nullptr; }
  /// Same as valid().
  explicit operator bool() const noexcept { return valid(); }
  /// Drops this copy; the permit returns once no copy is left.
  void release() noexcept { hold_.reset(); }

 private:
  friend class detail::SemaphoreState;
  struct Hold;
  explicit Permit(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<Hold> hold_;
};

namespace detail {

/// Shared state of a Semaphore: free permits and the FIFO of waiters.
class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  /// A permit if one is free and nobody waits.
  std::optional<Permit> try_acquire();
  /// Grants at once when a permit is free, else queues the waiter.
  void park(std::shared_ptr<Parked<std::error_code, Permit>> parked);
  /// Returns one permit: to the first waiter, or to the free count.
  void release();
  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked);
  /// Free permits now.
  std::size_t available();

 private:
  Permit make_permit();

  std::mutex mutex_;
  std::size_t available_;  // invariant: available_ > 0 implies waiters_ is empty
  WaitList waiters_;
};

}  // namespace detail

/// Counting semaphore; see the top of this header.
class Semaphore {
 public:
  /// Makes a semaphore with the given number of free permits.
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit in arrival order.
  /// Throws std::system_error(operation_aborted) if the waiting task is cancelled.
  asio::awaitable<Permit> acquire();

  /// A permit if one is free and nobody waits; never waits.
  std::optional<Permit> try_acquire();

  /// Number of free permits at this moment.
  std::size_t available() const;

  /// Asio operation with signature void(std::error_code, Permit); empty permit on error.
  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, Permit)>(
        [state = state_](auto handler) {
          state->park(detail::make_parked<std::error_code, Permit>(state, std::move(handler)));
        },
        token);
  }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace nuvex::runtime

#pragma once
// Fair (FIFO) asynchronous mutex for coroutines.
//
// Guarantees: waiters get the lock in arrival order; a waiter whose operation is cancelled (or
// whose task is aborted) leaves the queue at once and never keeps its place; the lock is handed
// over inside a guard, and a guard destroyed by any means (also when an aborted task's frame is
// torn down, or when a granted result is never delivered) releases it, so the lock never leaks.

#include <nuvex/runtime/detail/wait_list.hpp>

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace nuvex::runtime {

namespace detail {
class MutexState;
}

/// Ownership of an AsyncMutex; releases it when destroyed. Move-only; empty when default-made.
class MutexGuard {
 public:
  /// An empty guard that owns nothing.
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept = default;
  /// Releases what this guard owns, then takes over the other's ownership.
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  /// Releases the lock if owned.
  ~MutexGuard();

  /// Releases the lock now; the guard becomes empty.
  void unlock();
  /// True while the guard owns the lock.
  bool owns_lock() const noexcept { return state_ != nullptr; }
  /// Same as owns_lock().
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class detail::MutexState;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

namespace detail {

/// Shared state of an AsyncMutex: the flag and the FIFO of waiters.
class MutexState : public std::enable_shared_from_this<MutexState> {
 public:
  /// Takes the lock if free and nobody waits.
  std::optional<MutexGuard> try_lock();
  /// Grants at once when free, else queues the waiter.
  void park(std::shared_ptr<Parked<std::error_code, MutexGuard>> parked);
  /// Hands the lock to the first waiter, or frees it.
  void unlock();
  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked);

 private:
  std::mutex mutex_;
  bool locked_ = false;  // invariant: !locked_ implies waiters_ is empty
  WaitList waiters_;
};

}  // namespace detail

/// Fair FIFO asynchronous mutex; see the guarantees at the top of this header.
class AsyncMutex {
 public:
  /// Makes an unlocked mutex.
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the lock in FIFO order and returns its guard.
  /// Throws std::system_error(operation_aborted) if the waiting task is cancelled.
  asio::awaitable<MutexGuard> lock();

  /// Takes the lock only if it is free and nobody waits; never waits.
  std::optional<MutexGuard> try_lock();

  /// Asio operation with signature void(std::error_code, MutexGuard); the guard is empty on error.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, MutexGuard)>(
        [state = state_](auto handler) {
          state->park(detail::make_parked<std::error_code, MutexGuard>(state, std::move(handler)));
        },
        token);
  }

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace nuvex::runtime

#pragma once
// Fair asynchronous read-write lock for coroutines.
//
// Guarantees: readers and writers are served in arrival order (a reader arriving after a
// waiting writer waits behind it, so writers never starve); consecutive readers at the front
// share the lock; a waiter whose operation is cancelled (or whose task is aborted) leaves the
// queue at once and never keeps its place (readers queued behind a withdrawn writer are let in);
// guards release on destruction, so the lock never leaks. The try variants never wait.

#include <nuvex/runtime/detail/wait_list.hpp>

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace nuvex::runtime {

namespace detail {
class RwLockState;
}

/// Shared (read) ownership of an AsyncRwLock; releases it when destroyed. Move-only.
class ReadGuard {
 public:
  /// An empty guard that owns nothing.
  ReadGuard() = default;
  ReadGuard(ReadGuard&& other) noexcept = default;
  /// Releases what this guard owns, then takes over the other's ownership.
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  /// Releases the shared lock if owned.
  ~ReadGuard();

  /// Releases now; the guard becomes empty.
  void unlock();
  /// True while the guard owns a shared lock.
  bool owns_lock() const noexcept { return state_ != nullptr; }
  /// Same as owns_lock().
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class detail::RwLockState;
  explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RwLockState> state_;
};

/// Exclusive (write) ownership of an AsyncRwLock; releases it when destroyed. Move-only.
class WriteGuard {
 public:
  /// An empty guard that owns nothing.
  WriteGuard() = default;
  WriteGuard(WriteGuard&& other) noexcept = default;
  /// Releases what this guard owns, then takes over the other's ownership.
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  /// Releases the exclusive lock if owned.
  ~WriteGuard();

  /// Releases now; the guard becomes empty.
  void unlock();
  /// True while the guard owns the exclusive lock.
  bool owns_lock() const noexcept { return state_ != nullptr; }
  /// Same as owns_lock().
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class detail::RwLockState;
  explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RwLockState> state_;
};

namespace detail {

/// Shared state of an AsyncRwLock: holder counts and one FIFO of readers and writers.
class RwLockState : public std::enable_shared_from_this<RwLockState> {
 public:
  static constexpr int reader_tag = 0;
  static constexpr int writer_tag = 1;

  /// Takes a shared lock if no writer holds or waits.
  std::optional<ReadGuard> try_lock_shared();
  /// Takes the exclusive lock if nobody holds or waits.
  std::optional<WriteGuard> try_lock();
  /// Grants a reader at once when possible, else queues it.
  void park_reader(std::shared_ptr<Parked<std::error_code, ReadGuard>> parked);
  /// Grants a writer at once when possible, else queues it.
  void park_writer(std::shared_ptr<Parked<std::error_code, WriteGuard>> parked);
  /// Releases one shared lock.
  void unlock_shared();
  /// Releases the exclusive lock.
  void unlock();
  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked);

 private:
  /// Under mutex_: admits waiters from the front while they fit; returns them for completion.
  std::list<std::shared_ptr<ParkedBase>> admit_locked();
  /// Outside mutex_: completes admitted waiters with their guards.
  void grant(const std::list<std::shared_ptr<ParkedBase>>& admitted);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitList waiters_;
};

}  // namespace detail

/// Fair asynchronous read-write lock; see the guarantees at the top of this header.
class AsyncRwLock {
 public:
  /// Makes an unlocked lock.
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  /// Waits for a shared lock in arrival order.
  /// Throws std::system_error(operation_aborted) if the waiting task is cancelled.
  asio::awaitable<ReadGuard> lock_shared();
  /// Waits for the exclusive lock in arrival order.
  /// Throws std::system_error(operation_aborted) if the waiting task is cancelled.
  asio::awaitable<WriteGuard> lock();

  /// A shared lock if no writer holds or waits; never waits.
  std::optional<ReadGuard> try_lock_shared();
  /// The exclusive lock if nobody holds or waits; never waits.
  std::optional<WriteGuard> try_lock();

  /// Asio operation with signature void(std::error_code, ReadGuard); empty guard on error.
  template <class CompletionToken>
  auto async_lock_shared(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, ReadGuard)>(
        [state = state_](auto handler) {
          state->park_reader(
              detail::make_parked<std::error_code, ReadGuard>(state, std::move(handler)));
        },
        token);
  }

  /// Asio operation with signature void(std::error_code, WriteGuard); empty guard on error.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, WriteGuard)>(
        [state = state_](auto handler) {
          state->park_writer(
              detail::make_parked<std::error_code, WriteGuard>(state, std::move(handler)));
        },
        token);
  }

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace nuvex::runtime

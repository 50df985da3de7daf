#pragma once
// Cancellation token: a copyable handle to one shared "cancelled" flag that tasks can wait on.
// Tokens are independent: none is derived from another, and cancelling one reaches no other.

#include <nuvex/runtime/detail/wait_list.hpp>

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

namespace nuvex::runtime {

namespace detail {

/// Shared state of a token and its copies.
class TokenState {
 public:
  /// Sets the flag and wakes every waiter; later calls do nothing.
  void cancel();
  /// True once cancelled.
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  /// Completes at once when cancelled, else queues the waiter.
  void park(std::shared_ptr<Parked<std::error_code>> parked);
  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked);

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  WaitList waiters_;
};

}  // namespace detail

/// A cancellation flag shared by all copies; cancel() is idempotent and wakes every waiter.
class CancellationToken {
 public:
  /// Makes a new token that is not cancelled.
  CancellationToken();

  /// Cancels the token (all copies); wakes every waiter. Safe from any thread, any number of times.
  void cancel() const;

  /// True once any copy was cancelled.
  bool is_cancelled() const noexcept;

  /// Awaitable that returns once the token is cancelled (at once if it already is).
  /// Throws std::system_error(operation_aborted) if the awaiting task is cancelled first.
  asio::awaitable<void> cancelled() const;

  /// Asio operation with signature void(std::error_code): success once the token is cancelled,
  /// operation_aborted when the operation itself is cancelled through its cancellation slot
  /// (so it can be one branch of make_parallel_group and lose cleanly).
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_](auto handler) {
          state->park(detail::make_parked<std::error_code>(state, std::move(handler)));
        },
        token);
  }

  /// True when both handles share one token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace nuvex::runtime

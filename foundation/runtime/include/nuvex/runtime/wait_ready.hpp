#pragma once
// Waiting on several things at once without losing data.
//
// wait_ready() waits until one of its branches is ready and returns that branch's index. It
// only ever waits for readiness (a cancelled token, a reached deadline, a readable socket or
// descriptor via async_wait(wait_read)); it never reads, so a read that became ready together
// with another branch is still there for the caller to read afterwards. Each readiness check
// starts at a branch chosen by the picker (uniformly at random unless a test injects a source)
// and goes on cyclically in argument order, so no branch has priority over another.
//
// A branch is any object with:
//   bool is_ready()                  non-blocking check;
//   async_wait(token)                asio operation void(std::error_code) that completes when the
//                                    branch may have become ready, with per-operation cancellation;
//   void note(std::error_code)       told how its async_wait completed (may latch readiness).
// Branches passed as lvalues are used by reference (an Interval, for instance), rvalues are
// moved into the wait.

#include <nuvex/runtime/cancellation.hpp>

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

namespace nuvex::runtime {

/// Chooses the branch at which each readiness check starts.
class BranchPicker {
 public:
  /// Gives a start index in [0, count).
  using Source = std::function<std::size_t(std::size_t count)>;

  /// Uniformly random starts, seeded from std::random_device.
  BranchPicker();
  /// Starts given by `source` (taken modulo the branch count).
  explicit BranchPicker(Source source);
  /// Always starts at `index` (modulo the branch count): for tests that force an order.
  static BranchPicker starting_at(std::size_t index);

  /// The start index for a check over `count` branches.
  std::size_t start(std::size_t count);

 private:
  Source source_;
};

/// Ready once the token is cancelled.
class CancelledBranch {
 public:
  /// Watches `token`.
  explicit CancelledBranch(CancellationToken token) : token_(std::move(token)) {}
  /// True once cancelled.
  bool is_ready() const noexcept { return token_.is_cancelled(); }
  /// Completes once cancelled.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return token_.async_wait(std::forward<CompletionToken>(token));
  }
  /// Nothing to record.
  void note(std::error_code) noexcept {}

 private:
  CancellationToken token_;
};

/// Ready once the steady clock reaches the deadline; never ready without one.
class DeadlineBranch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  /// Uses `timer` (reused from pass to pass) to wait for `deadline`, if any.
  DeadlineBranch(asio::steady_timer& timer, std::optional<TimePoint> deadline)
      : timer_(&timer), deadline_(deadline) {}
  /// True once the deadline has passed.
  bool is_ready() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  /// Completes at the deadline (never, without one, unless cancelled).
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    timer_->expires_at(deadline_.value_or(TimePoint::max()));
    return timer_->async_wait(std::forward<CompletionToken>(token));
  }
  /// Nothing to record.
  void note(std::error_code) noexcept {}

 private:
  asio::steady_timer* timer_;
  std::optional<TimePoint> deadline_;
};

namespace detail {
/// True when a read on `fd` would not block (data, end of stream, an error or a hang-up).
bool poll_readable(int fd) noexcept;
}  // namespace detail

/// Ready when the socket or descriptor has something to read (or an error to report).
/// Waitable: an asio socket, acceptor or posix descriptor (async_wait, native_handle).
template <class Waitable>
class ReadableBranch {
 public:
  /// Watches `object`, which must outlive the wait.
  explicit ReadableBranch(Waitable& object) : object_(&object) {}
  /// True when a read would not block.
  bool is_ready() const noexcept {
    return failed_ || detail::poll_readable(static_cast<int>(object_->native_handle()));
  }
  /// Completes when the object becomes readable; reads nothing.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return object_->async_wait(Waitable::wait_read, std::forward<CompletionToken>(token));
  }
  /// A failed readiness wait counts as ready, so the caller's read reports the error.
  void note(std::error_code error) noexcept {
    if (error && error != asio::error::operation_aborted) failed_ = true;
  }

 private:
  Waitable* object_;
  bool failed_ = false;
};

namespace detail {

/// A branch used by reference.
template <class Branch>
class BranchRef {
 public:
  explicit BranchRef(Branch& branch) : branch_(&branch) {}
  bool is_ready() const { return branch_->is_ready(); }
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return branch_->async_wait(std::forward<CompletionToken>(token));
  }
  void note(std::error_code error) { branch_->note(error); }

 private:
  Branch* branch_;
};

template <class T>
struct StoredBranch {
  using type = std::decay_t<T>;
};
template <class T>
struct StoredBranch<T&> {
  using type = BranchRef<T>;
};

template <class... Branches>
bool branch_ready_at(std::size_t index, Branches&... branches) {
  std::size_t position = 0;
  bool ready = false;
  ((position++ == index ? (ready = branches.is_ready(), 0) : 0), ...);
  return ready;
}

template <class... Branches>
asio::awaitable<std::size_t> wait_ready_impl(BranchPicker& picker, Branches... branches) {
  constexpr std::size_t count = sizeof...(Branches);
  for (;;) {
    const std::size_t start = picker.start(count) % count;
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t index = (start + step) % count;
      if (branch_ready_at(index, branches...)) co_return index;
    }
    // Each branch is bound to this task's executor: the group's bookkeeping is not
    // thread-safe, and an operation without an I/O object would otherwise complete on the
    // system executor.
    const auto executor = co_await asio::this_coro::executor;
    auto results =
        co_await asio::experimental::make_parallel_group(
            asio::bind_executor(executor, branches.async_wait(asio::experimental::deferred))...)
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (branches.note(std::get<I + 1>(results)), ...);
    }(std::index_sequence_for<Branches...>{});
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace detail

/// Waits until one branch is ready and returns its index (argument order, from 0); consumes
/// nothing. Throws std::system_error(operation_aborted) if the awaiting task is cancelled.
template <class... Branches>
asio::awaitable<std::size_t> wait_ready(BranchPicker& picker, Branches&&... branches) {
  static_assert(sizeof...(Branches) > 0, "wait_ready needs at least one branch");
  return detail::wait_ready_impl(
      picker, typename detail::StoredBranch<Branches>::type(std::forward<Branches>(branches))...);
}

}  // namespace nuvex::runtime

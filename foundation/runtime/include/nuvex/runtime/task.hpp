#pragma once
// Spawned tasks and their handles.
//
// spawn() starts a coroutine on a strand of its own. The handle tells whether the task has
// ended and can abort it; dropping the handle leaves the task running. An exception escaping the
// task is caught and kept as the task's failure text; it never reaches the worker thread.
//
// Abort stops the task for good at its next suspension point: the task's executor refuses to
// resume it from then on, and a terminal cancellation (emitted on the task's strand) makes the
// operation it waits on complete at once. Its frame is then destroyed without resuming it, so
// destructors of its locals run (guards release their locks) but none of its other code does,
// even if it catches every error. A task busy between two suspension points when abort() is
// called runs on until it next suspends.

#include <nuvex/runtime/detail/wait_list.hpp>

#include <asio.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace nuvex::runtime {

namespace detail {

/// Shared state of one task: its strand, abort flag, end flag and waiters.
class TaskState {
 public:
  explicit TaskState(asio::any_io_executor base);

  /// The plain context executor the task was spawned on (without strand or abort gate).
  const asio::any_io_executor& base() const noexcept { return base_; }
  /// The task's own strand.
  const asio::strand<asio::any_io_executor>& strand() const noexcept { return strand_; }
  /// True once abort() was called.
  bool is_aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  /// True once the coroutine returned, threw or was torn down.
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  /// Requests abort once; later calls do nothing.
  void abort(const std::shared_ptr<TaskState>& self);
  /// Records the end (and the escaped exception, if any) and wakes waiters; runs once.
  void finish(std::exception_ptr error);
  /// The text of an exception that escaped the task, if any.
  std::optional<std::string> failure();
  /// The cancellation slot bound to the task's coroutine (strand only).
  asio::cancellation_slot slot() { return signal_.slot(); }
  /// Completes at once when finished, else queues the waiter.
  void park(std::shared_ptr<Parked<std::error_code>> parked);
  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked);

 private:
  asio::any_io_executor base_;
  asio::strand<asio::any_io_executor> strand_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
  asio::cancellation_signal signal_;  // used on the strand only
  std::mutex mutex_;
  std::optional<std::string> failure_;
  WaitList waiters_;
};

/// The executor of a spawned task: its strand, gated by the abort flag. Once the task is
/// aborted, every function submitted through it is destroyed instead of run.
class TaskExecutor {
 public:
  using Inner = asio::strand<asio::any_io_executor>;

  TaskExecutor(Inner inner, std::shared_ptr<TaskState> state) noexcept
      : inner_(std::move(inner)), state_(std::move(state)) {}

  /// The task's shared state.
  const std::shared_ptr<TaskState>& state() const noexcept { return state_; }

  template <class Property>
  auto query(const Property& property) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
          -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> decltype(asio::require(std::declval<const Inner&>(), property), TaskExecutor(
                      std::declval<Inner>(), std::declval<std::shared_ptr<TaskState>>())) {
    return TaskExecutor(asio::require(inner_, property), state_);
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> decltype(asio::prefer(std::declval<const Inner&>(), property), TaskExecutor(
                      std::declval<Inner>(), std::declval<std::shared_ptr<TaskState>>())) {
    return TaskExecutor(asio::prefer(inner_, property), state_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(Gate<std::decay_t<Function>>{state_, std::forward<Function>(function)});
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.state_ == b.state_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class Function>
  struct Gate {
    std::shared_ptr<TaskState> state;
    Function function;
    void operator()() {
      if (state->is_aborted()) return;  // dropped: destroying it tears the frame down
      std::move(function)();
    }
  };

  Inner inner_;
  std::shared_ptr<TaskState> state_;
};

}  // namespace detail

/// Handle of a spawned task. Copies share the task; dropping every copy does not stop it.
class TaskHandle {
 public:
  /// An empty handle; it reports finished.
  TaskHandle() = default;

  /// True once the task returned, threw, or was torn down after abort().
  bool is_finished() const noexcept;

  /// Stops the task at its next suspension point, for good; never waits. Idempotent.
  void abort() const;

  /// Awaitable that returns once the task has finished.
  /// Throws std::system_error(operation_aborted) if the awaiting task is cancelled first.
  asio::awaitable<void> wait() const;

  /// Asio operation with signature void(std::error_code): success once the task has finished.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [state = state_](auto handler) {
          if (!state) {
            detail::make_parked<std::error_code>(state, std::move(handler))->complete({});
            return;
          }
          state->park(detail::make_parked<std::error_code>(state, std::move(handler)));
        },
        token);
  }

  /// The text of an exception that escaped the task, if one did.
  std::optional<std::string> failure() const;

 private:
  friend TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

/// Starts `task` on a new strand of `executor`'s context and returns its handle.
/// Given the executor of a running task, the new task is independent of it (its own strand,
/// not stopped by aborting the other).
TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace nuvex::runtime

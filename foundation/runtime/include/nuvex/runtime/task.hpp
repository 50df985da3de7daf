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
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace nuvex::runtime {

namespace detail {

class TaskCore;

/// What a task's handles share: the abort and end flags, the failure text and the waiters.
/// Holds nothing of the io_context, so handles may outlive the runtime.
class TaskControl {
 public:
  /// True once abort() was called.
  bool is_aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }
  /// True once the coroutine returned, threw or was torn down.
  bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  /// Requests abort once; later calls do nothing.
  void abort();
  /// Records the end (and the escaped exception, if any) and wakes waiters; runs once.
  void finish(std::exception_ptr error);
  /// The text of an exception that escaped the task, if any.
  std::optional<std::string> failure();
  /// Completes at once when finished, else queues the waiter.
  void park(std::shared_ptr<Parked<std::error_code>> parked);
  /// Withdraws a waiter whose operation was cancelled.
  void cancel_parked(const std::shared_ptr<ParkedBase>& parked);
  /// Links the running part; set once, before the handle is shared.
  void attach(std::weak_ptr<TaskCore> core) noexcept { core_ = std::move(core); }

 private:
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
  std::weak_ptr<TaskCore> core_;
  std::mutex mutex_;
  std::optional<std::string> failure_;
  WaitList waiters_;
};

/// The running part of a task, owned by its executor copies (so by its frames): the strand and
/// the cancellation signal bound to the coroutine.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  /// A new strand of `base` for the task whose flags are `control`.
  TaskCore(asio::any_io_executor base, std::shared_ptr<TaskControl> control);

  /// The plain context executor the task was spawned on (without strand or abort gate).
  const asio::any_io_executor& base() const noexcept { return base_; }
  /// The task's own strand.
  const asio::strand<asio::any_io_executor>& strand() const noexcept { return strand_; }
  /// The shared flags.
  TaskControl& control() const noexcept { return *control_; }
  /// The cancellation slot bound to the coroutine (used on the strand only).
  asio::cancellation_slot slot() { return signal_.slot(); }
  /// Emits a terminal cancellation on the strand, unless the task has ended by then.
  void post_abort();

 private:
  asio::any_io_executor base_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<TaskControl> control_;
  asio::cancellation_signal signal_;
};

/// The executor of a spawned task: its strand, gated by the abort flag. Once the task is
/// aborted, every function submitted through it is destroyed instead of run.
class TaskExecutor {
 public:
  using Inner = asio::strand<asio::any_io_executor>;

  /// Gates `inner` with the abort flag of `core`.
  TaskExecutor(Inner inner, std::shared_ptr<TaskCore> core) noexcept
      : inner_(std::move(inner)), core_(std::move(core)) {}

  /// The task's running part.
  const std::shared_ptr<TaskCore>& core() const noexcept { return core_; }

  /// Queries are answered by the strand.
  template <class Property>
  auto query(const Property& property) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
          -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  /// Required properties apply to the strand; the gate stays.
  template <class Property>
    requires std::constructible_from<Inner, decltype(asio::require(std::declval<const Inner&>(),
                                                                   std::declval<Property>()))>
  TaskExecutor require(const Property& property) const {
    return TaskExecutor(asio::require(inner_, property), core_);
  }

  /// Preferred properties apply to the strand; the gate stays.
  template <class Property>
    requires std::constructible_from<Inner, decltype(asio::prefer(std::declval<const Inner&>(),
                                                                  std::declval<Property>()))>
  TaskExecutor prefer(const Property& property) const {
    return TaskExecutor(asio::prefer(inner_, property), core_);
  }

  /// Runs `function` on the strand unless the task has been aborted by then.
  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(Gate<std::decay_t<Function>>{core_, std::forward<Function>(function)});
  }

  /// Equal when both are the same task's strand.
  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.core_ == b.core_;
  }
  /// Not equal otherwise.
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class Function>
  struct Gate {
    std::shared_ptr<TaskCore> core;
    Function function;
    void operator()() {
      if (core->control().is_aborted()) return;  // dropped: destroying it tears the frame down
      std::move(function)();
    }
  };

  Inner inner_;
  std::shared_ptr<TaskCore> core_;
};

}  // namespace detail

/// Handle of a spawned task. Copies share the task; dropping every copy does not stop it.
/// A handle may outlive the runtime (it then reports finished).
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
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskControl> state_;
};

/// Waits until `task` has finished or `limit` has passed, whichever comes first: the task's
/// end raced against a timer. True when the task finished in time. Throws
/// std::system_error(operation_aborted) if the awaiting task is cancelled first.
asio::awaitable<bool> finished_within(const TaskHandle& task,
                                      std::chrono::steady_clock::duration limit);

/// Starts `task` on a new strand of `executor`'s context and returns its handle.
/// Given the executor of a running task, the new task is independent of it (its own strand,
/// not stopped by aborting the other).
TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace nuvex::runtime

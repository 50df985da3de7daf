#include <nuvex/runtime/task.hpp>

#include <nuvex/log/log.hpp>

#include <fmt/format.h>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <typeinfo>

namespace nuvex::runtime {

namespace detail {

TaskCore::TaskCore(asio::any_io_executor base, std::shared_ptr<TaskControl> control)
    : base_(std::move(base)), strand_(asio::make_strand(base_)), control_(std::move(control)) {}

void TaskCore::post_abort() {
  // The signal belongs to the strand; once the task has ended nothing may be emitted into
  // the slots its frames left behind.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->control_->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskControl::abort() {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  if (auto core = core_.lock()) core->post_abort();
}

void TaskControl::finish(std::exception_ptr error) {
  std::list<std::shared_ptr<ParkedBase>> woken;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    if (finished_.load(std::memory_order_relaxed)) return;
    if (error) {
      try {
        std::rethrow_exception(std::move(error));
      } catch (const std::exception& escaped) {
        failure_ = escaped.what();
      } catch (...) {
        failure_ = "unknown exception";
      }
    }
    failure = failure_;
    finished_.store(true, std::memory_order_release);
    woken = waiters_.take_all();
  }
  if (failure) NUVEX_ERROR("nuvex_runtime::task", fmt::format("task failed: {}", *failure));
  for (auto& parked : woken) complete_parked<std::error_code>(parked, std::error_code{});
}

std::optional<std::string> TaskControl::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void TaskControl::park(std::shared_ptr<Parked<std::error_code>> parked) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_.load(std::memory_order_relaxed)) {
      waiters_.push_back(std::move(parked));
      return;
    }
  }
  parked->complete({});
}

void TaskControl::cancel_parked(const std::shared_ptr<ParkedBase>& parked) {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.remove(parked)) return;
  }
  complete_parked<std::error_code>(parked, std::error_code(asio::error::operation_aborted));
}

namespace {

/// Completion of the spawned coroutine. Marks the task finished when called, and also when
/// destroyed uncalled (the frame was torn down after abort, or the context went away).
class FinishHandler {
 public:
  explicit FinishHandler(std::shared_ptr<TaskControl> state) : state_(std::move(state)) {}
  FinishHandler(FinishHandler&& other) noexcept = default;
  FinishHandler& operator=(FinishHandler&&) = delete;
  ~FinishHandler() {
    if (state_) state_->finish(nullptr);
  }

  void operator()(std::exception_ptr error) {
    if (auto state = std::move(state_)) state->finish(std::move(error));
  }

 private:
  std::shared_ptr<TaskControl> state_;
};

}  // namespace

}  // namespace detail

bool TaskHandle::is_finished() const noexcept { return !state_ || state_->is_finished(); }

void TaskHandle::abort() const {
  if (state_) state_->abort();
}

asio::awaitable<void> TaskHandle::wait() const {
  TaskHandle self = *this;  // keep the state alive in the frame
  if (self.is_finished()) co_return;
  co_await self.async_wait(asio::use_awaitable);
}

std::optional<std::string> TaskHandle::failure() const {
  if (!state_) return std::nullopt;
  return state_->failure();
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::any_io_executor base = executor;
  // A task spawned from a task is not tied to its abort. (target() does not check the type.)
  if (executor && executor.target_type() == typeid(detail::TaskExecutor)) {
    base = executor.target<detail::TaskExecutor>()->core()->base();
  }
  auto control = std::make_shared<detail::TaskControl>();
  auto core = std::make_shared<detail::TaskCore>(std::move(base), control);
  control->attach(core);
  detail::TaskExecutor task_executor(core->strand(), core);
  asio::co_spawn(task_executor, std::move(task),
                 asio::bind_cancellation_slot(core->slot(), detail::FinishHandler(control)));
  return TaskHandle(std::move(control));
}

asio::awaitable<bool> finished_within(const TaskHandle& task,
                                      std::chrono::steady_clock::duration limit) {
  namespace ex = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The task's wait is bound to this strand, where the timer completes too: the group's
  // bookkeeping is not thread-safe.
  auto [order, task_error, timer_error] =
      co_await ex::make_parallel_group(asio::bind_executor(executor, task.async_wait(ex::deferred)),
                                       timer.async_wait(ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)task_error;
  (void)timer_error;
  co_return order[0] == 0 || task.is_finished();
}

}  // namespace nuvex::runtime

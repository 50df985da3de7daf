#pragma once
// Running an awaitable from a test's (or a benchmark's) own thread and waiting for it.
//
// Each awaitable runs on a new strand of the executor, as the backend runs each command: never
// straight on the worker pool, since the channel manager's operations must be awaited from a
// strand (a connect and a close raced when one was not).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include <nuvex/test_support/waits.hpp>

namespace nuvex::test_support {

/// Starts `task` on `strand`; the future gives its result, or the exception it ended with.
/// With a `slot`, a signal emitted on that slot (from the same strand) cancels the task; the
/// task sees it as its operations' own Cancelled, not as an exception at its next wait.
template <class T, class Strand>
std::future<T> start_on(const Strand& strand, asio::awaitable<T> task,
                        asio::cancellation_slot slot = {}) {
  // Through a promise: co_spawn itself wants a result that can be made empty.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(
      strand,
      [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(task));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      asio::bind_cancellation_slot(slot, asio::detached));
  return future;
}

/// Starts `task` on a strand of its own on `executor`.
template <class T>
std::future<T> start(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  return start_on(asio::make_strand(executor), std::move(task));
}

/// Waits for a started task and gives its result. A task that does not end within `bound`
/// ends the whole run: it still runs and uses what its caller holds, so nothing can go on.
template <class T>
T finish(std::future<T>& future, std::chrono::milliseconds bound = patience) {
  if (!ready_within(future, bound)) {
    std::fprintf(stderr, "a task did not finish within %lld ms\n",
                 static_cast<long long>(bound.count()));
    std::abort();
  }
  return future.get();
}

/// Runs `task` on a strand of its own on `executor` to its end and gives its result.
template <class T>
T run(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  std::future<T> future = start(executor, std::move(task));
  return finish(future);
}

}  // namespace nuvex::test_support

/*
 * Tests Runtime's worker threads. A handler that throws out of a worker must not stop the workers
 * from running later tasks. Destroying the runtime must finish tasks parked on a timer, a mutex, a
 * broadcast receiver, a cancellation token and another task's handle.
 */
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/runtime/broadcast.hpp>
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nuvex::runtime {
namespace {

TEST(Runtime, WorkersSurviveAHandlerThatThrows) {
  Runtime runtime(2, 1);
  // At least the two workers asked for; the count may be larger.
  EXPECT_GE(runtime.worker_count(), 2u);
  for (int i = 0; i < 4; ++i) {
    // These handlers throw straight out of a worker thread.
    asio::post(runtime.executor(), [] { throw std::runtime_error("stray"); });
  }
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    spawn(runtime.executor(), [](std::atomic<int>& done) -> asio::awaitable<void> {
      // Each task posts through the executor once more, so it completes only if the workers keep
      // running handlers after the throws.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      done.fetch_add(1);
    }(done));
  }
  EXPECT_TRUE(test_support::wait_until([&] { return done.load() == 8; }));
}

TEST(Runtime, StoppingTearsDownTasksParkedOnTimersAndOnRuntimePrimitives) {
  // Each task keeps the thing it waits on alive from its own frame: a cycle only the runtime's
  // shutdown can break (the sanitizer build reports a leak if it does not).
  auto runtime = std::make_unique<Runtime>(2, 1);
  auto mutex = std::make_shared<AsyncMutex>();
  // Keeping the mutex locked makes the second task park on lock().
  auto held = mutex->try_lock();
  auto [tx, rx] = broadcast_channel<int>(4);
  std::vector<TaskHandle> handles;
  handles.push_back(spawn(runtime->executor(), []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }()));
  handles.push_back(
      spawn(runtime->executor(), [](std::shared_ptr<AsyncMutex> mutex) -> asio::awaitable<void> {
        auto guard = co_await mutex->lock();
      }(mutex)));
  handles.push_back(
      spawn(runtime->executor(), [](BroadcastReceiver<int> rx) -> asio::awaitable<void> {
        // tx outlives this task, so recv waits instead of seeing Closed.
        auto record = co_await rx.recv();
      }(std::move(rx))));
  handles.push_back(
      spawn(runtime->executor(), [](CancellationToken token) -> asio::awaitable<void> {
        co_await token.cancelled();
      }(CancellationToken())));
  // Waits on the timer task, which never finishes on its own.
  handles.push_back(spawn(runtime->executor(), [](TaskHandle other) -> asio::awaitable<void> {
    co_await other.wait();
  }(handles.front())));
  std::this_thread::sleep_for(test_support::quiet_window);  // let them park
  for (auto& handle : handles) EXPECT_FALSE(handle.is_finished());

  // Destroying the runtime must end every parked task, which is_finished then reports.
  runtime.reset();
  for (auto& handle : handles) EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace nuvex::runtime

#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace nuvex::runtime {
namespace {

TEST(Runtime, WorkersSurviveAHandlerThatThrows) {
  Runtime runtime(2, 1);
  EXPECT_GE(runtime.worker_count(), 2u);
  for (int i = 0; i < 4; ++i) {
    asio::post(runtime.executor(), [] { throw std::runtime_error("stray"); });
  }
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    spawn(runtime.executor(), [](std::atomic<int>& done) -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      done.fetch_add(1);
    }(done));
  }
  EXPECT_TRUE(testing::wait_until([&] { return done.load() == 8; }));
}

TEST(Runtime, StoppingWithSuspendedTasksDropsThemCleanly) {
  auto runtime = std::make_unique<Runtime>(2, 1);
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(spawn(runtime->executor(), []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }()));
  }
  runtime.reset();
  for (auto& handle : handles) EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace nuvex::runtime

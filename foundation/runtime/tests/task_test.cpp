/*
 * Tests for spawn and TaskHandle. They cover how a task finishes and what failure text it keeps,
 * dropping the handle, abort before and during a run, an AsyncMutex released by abort, wait,
 * finished_within, and abort from another thread. Most tests spawn coroutines on a single-threaded
 * io_context and drive it with run_until or run_ready until a flag or is_finished holds. The
 * coroutines write results through references to locals of the test, so those locals outlive every
 * task that can still touch them.
 */
#include <nuvex/log/log.hpp>
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvex::runtime {
namespace {

using namespace std::chrono_literals;

// Suspends the calling coroutine on a steady_timer bound to its own executor. Tests pass 1h or 24h
// to mean the timer never fires by itself, so abort is what has to end the wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Task, FinishesWhenItReturnsOrThrowsAndKeepsTheFailureText) {
  // Records log lines from trace level up, so the check below shows the throwing task is logged
  // exactly once as an error and the returning one not at all.
  nuvex::log::testing::CapturedLog capture{"trace"};
  asio::io_context context;
  auto returns = spawn(context.get_executor(), []() -> asio::awaitable<void> { co_return; }());
  auto throws = spawn(context.get_executor(), []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  // spawn does not run the body on the spot: even a task that returns at once is unfinished until
  // the context runs it.
  EXPECT_FALSE(returns.is_finished());
  ASSERT_TRUE(run_until(context, [&] { return returns.is_finished() && throws.is_finished(); }));
  EXPECT_EQ(returns.failure(), std::nullopt);
  // failure() holds the thrown exception's what() text; the task that returned normally reports
  // nullopt.
  EXPECT_EQ(throws.failure(), "boom");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"ERROR nuvex_runtime::task: task failed: boom"}));
}

TEST(Task, DroppingTheHandleLeavesTheTaskRunning) {
  asio::io_context context;
  bool done = false;
  // The TaskHandle returned here is discarded at once; the test passes only if the task still runs
  // to the end.
  spawn(context.get_executor(), [](bool& done) -> asio::awaitable<void> {
    co_await sleep_for(2ms);
    done = true;
  }(done));
  EXPECT_TRUE(run_until(context, [&] { return done; }));
}

TEST(Task, AbortedTaskThatSwallowsErrorsNeverRunsAgainAndFinishes) {
  asio::io_context context;
  int caught = 0;
  bool past_loop = false;
  auto handle =
      spawn(context.get_executor(), [](int& caught, bool& past_loop) -> asio::awaitable<void> {
        // Each round catches everything around a one-hour sleep. If abort resumed the body with an
        // exception, the catch would swallow it and the loop would go on, so caught == 0 and
        // past_loop == false show the body never resumed.
        for (int round = 0; round < 1000; ++round) {
          try {
            co_await sleep_for(1h);
          } catch (...) {
            ++caught;
          }
        }
        past_loop = true;
      }(caught, past_loop));

  // Lets the task start and block in its first sleep, so the abort below hits a running task.
  run_ready(context);
  handle.abort();
  ASSERT_TRUE(run_until(context, [&] { return handle.is_finished(); }));
  EXPECT_EQ(caught, 0);
  EXPECT_FALSE(past_loop);
  handle.abort();  // idempotent after the end
  run_ready(context);
}

TEST(Task, AbortBeforeTheFirstRunMeansItNeverRuns) {
  asio::io_context context;
  bool ran = false;
  auto handle = spawn(context.get_executor(), [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  // Aborted before the context has run it once: the handle still finishes, but the body never
  // starts.
  handle.abort();
  ASSERT_TRUE(run_until(context, [&] { return handle.is_finished(); }));
  EXPECT_FALSE(ran);
}

TEST(Task, AbortReleasesAMutexTheTaskHeld) {
  asio::io_context context;
  AsyncMutex mutex;
  bool holding = false;
  auto holder =
      spawn(context.get_executor(), [](AsyncMutex& mutex, bool& holding) -> asio::awaitable<void> {
        // The guard keeps the lock across the sleep; the second task gets the lock only if abort
        // releases it.
        auto guard = co_await mutex.lock();
        holding = true;
        co_await sleep_for(1h);
      }(mutex, holding));
  ASSERT_TRUE(run_until(context, [&] { return holding; }));

  bool second_got_it = false;
  spawn(context.get_executor(), [](AsyncMutex& mutex, bool& got) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    got = true;
  }(mutex, second_got_it));
  // Runs the second task up to its lock wait; it must still be blocked while the holder sleeps.
  run_ready(context);
  EXPECT_FALSE(second_got_it);

  holder.abort();
  EXPECT_TRUE(run_until(context, [&] { return second_got_it; }));
  EXPECT_TRUE(holder.is_finished());
}

TEST(Task, WaitReturnsOnceTheTaskHasFinished) {
  asio::io_context context;
  // The worker ends by itself after 3 ms; the waiting task gets its own copy of the handle.
  auto worker = spawn(context.get_executor(), sleep_for(3ms));
  bool waited = false;
  spawn(context.get_executor(), [](TaskHandle worker, bool& waited) -> asio::awaitable<void> {
    co_await worker.wait();
    waited = worker.is_finished();
  }(worker, waited));
  EXPECT_TRUE(run_until(context, [&] { return waited; }));
}

// The task's end and the limit race: an ending task wins long before the limit, one that never
// ends loses to it and is left running, and a finished task wins at once.
TEST(Task, FinishedWithinRacesTheTaskAgainstTheLimit) {
  asio::io_context context;
  struct Case {
    TaskHandle task;
    std::chrono::steady_clock::duration limit;
    bool expected;
  };
  const TaskHandle never = spawn(context.get_executor(), sleep_for(24h));
  std::vector<Case> cases = {
      {spawn(context.get_executor(), sleep_for(1ms)), 24h, true},
      {never, 1ms, false},
      {TaskHandle(), 24h, true},
  };
  // run_until ends only once every racer has written its bool, so a race that never resolves fails
  // the ASSERT.
  std::vector<std::optional<bool>> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The Case is taken by value, so the handle copy lives in the coroutine frame; results is
    // never resized, so results[i] stays a valid reference.
    spawn(context.get_executor(), [](Case c, std::optional<bool>& result) -> asio::awaitable<void> {
      result = co_await finished_within(c.task, c.limit);
    }(cases[i], results[i]));
  }
  ASSERT_TRUE(run_until(context, [&] {
    return std::ranges::all_of(results, [](const auto& r) { return r.has_value(); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(results[i], cases[i].expected) << "case " << i;
  // The losing race left the 24h task running; it is aborted once that is checked.
  EXPECT_FALSE(never.is_finished());
  never.abort();
}

TEST(Task, TaskSpawnedFromATaskOutlivesItsAbort) {
  asio::io_context context;
  bool spawned = false;
  bool release = false;
  bool child_done = false;
  auto parent = spawn(context.get_executor(),
                      [](bool& spawned, bool& release, bool& done) -> asio::awaitable<void> {
                        // The child runs on the parent's executor and its handle is dropped. It
                        // polls release every 1 ms, so it stays alive past the parent's abort
                        // until the test sets release.
                        spawn(co_await asio::this_coro::executor,
                              [](bool& release, bool& done) -> asio::awaitable<void> {
                                while (!release) co_await sleep_for(1ms);
                                done = true;
                              }(release, done));
                        spawned = true;
                        co_await sleep_for(1h);
                      }(spawned, release, child_done));
  ASSERT_TRUE(run_until(context, [&] { return spawned; }));
  parent.abort();
  ASSERT_TRUE(run_until(context, [&] { return parent.is_finished(); }));
  release = true;
  EXPECT_TRUE(run_until(context, [&] { return child_done; }));
}

TEST(Task, AbortFromAnotherThreadWhileTasksRunOnWorkers) {
  Runtime runtime(2, 1);
  // The tasks run on the Runtime's threads while this thread only watches, so the shared counter
  // is atomic.
  std::atomic<int> ticks{0};
  std::vector<TaskHandle> handles;
  handles.reserve(16);
  for (int i = 0; i < 16; ++i) {
    handles.push_back(
        spawn(runtime.executor(), [](std::atomic<int>& ticks) -> asio::awaitable<void> {
          for (;;) {
            // Each iteration posts itself back to the executor and resumes, with no timer. The
            // loop is always runnable, so abort has to stop it between resumptions.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ticks.fetch_add(1, std::memory_order_relaxed);
          }
        }(ticks)));
  }
  // wait_until only sleeps on this thread; more than 1000 ticks shows the tasks are running on the
  // workers.
  ASSERT_TRUE(test_support::wait_until([&] { return ticks.load() > 1000; }));
  for (auto& handle : handles) handle.abort();
  EXPECT_TRUE(test_support::wait_until([&] {
    for (auto& handle : handles) {
      if (!handle.is_finished()) return false;
    }
    return true;
  }));
  // Once every handle reports finished, ticks must stay fixed through quiet_window; any rise means
  // an aborted task resumed.
  const int settled = ticks.load();
  std::this_thread::sleep_for(test_support::quiet_window);
  EXPECT_EQ(ticks.load(), settled) << "an aborted task ran again";
}

}  // namespace
}  // namespace nuvex::runtime

/*
 * Tests run_blocking, which runs a function on a thread pool's executor and gives its result back
 * to the awaiting coroutine as an Expected value. Each test spawns a coroutine on a local
 * io_context that only the test thread runs, passes it a one-thread pool's executor, and drives
 * the context with run_until. It then joins the pool, so no pool work outlives the locals it
 * refers to.
 */
#include <nuvex/runtime/blocking.hpp>
#include <nuvex/runtime/task.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace nuvex::runtime {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheAwaitingTasksExecutor) {
  asio::io_context context;  // run by this thread only
  asio::thread_pool pool(1);
  struct Seen {
    std::thread::id pool_thread;
    std::thread::id resumed_thread;
    int value = 0;
  } seen;
  bool done = false;
  spawn(context.get_executor(),
        [](asio::any_io_executor pool, Seen& seen, bool& done) -> asio::awaitable<void> {
          auto result = co_await run_blocking(pool, [&seen] {
            seen.pool_thread = std::this_thread::get_id();
            return 42;
          });
          seen.resumed_thread = std::this_thread::get_id();
          seen.value = result ? *result : -1;
          done = true;
        }(pool.get_executor(), seen, done));
  ASSERT_TRUE(run_until(context, [&] { return done; }));
  EXPECT_EQ(seen.value, 42);
  // The function ran on the pool's thread, yet the code after co_await ran on the test thread, the
  // only one running context.
  EXPECT_NE(seen.pool_thread, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_thread, std::this_thread::get_id());
  pool.join();
}

TEST(RunBlocking, EscapedExceptionsBecomeErrorValues) {
  asio::io_context context;
  asio::thread_pool pool(1);
  std::vector<std::string> errors;
  bool done = false;
  spawn(context.get_executor(),
        [](asio::any_io_executor pool, std::vector<std::string>& errors,
           bool& done) -> asio::awaitable<void> {
          auto thrown = co_await run_blocking(
              pool, []() -> int { throw std::runtime_error("disk on fire"); });
          // A std::exception keeps its text: to_string gives "blocking task failed: " followed by
          // what(), as the expected vector shows.
          errors.push_back(thrown ? "value" : thrown.error().to_string());
          // Throwing a value that is not an exception, such as an int, still yields an error,
          // whose message is "unknown exception".
          auto odd = co_await run_blocking(pool, [] { throw 7; });
          errors.push_back(odd ? "value" : odd.error().message);
          // A function returning void succeeds with an empty value.
          auto fine = co_await run_blocking(pool, [] {});
          errors.push_back(fine ? "ok" : fine.error().message);
          done = true;
        }(pool.get_executor(), errors, done));
  ASSERT_TRUE(run_until(context, [&] { return done; }));
  EXPECT_EQ(errors, (std::vector<std::string>{"blocking task failed: disk on fire",
                                              "unknown exception", "ok"}));
  pool.join();
}

TEST(RunBlocking, KeepsItsFunctionWhenTheAwaitableStartsLater) {
  // The task starts only after this statement, when the temporary function object given to
  // run_blocking is already gone.
  asio::io_context context;
  asio::thread_pool pool(1);
  std::optional<std::string> got;
  using Operation = asio::awaitable<Expected<std::string, BlockingError>>;
  spawn(context.get_executor(),
        [](Operation operation, std::optional<std::string>& got) -> asio::awaitable<void> {
          auto result = co_await std::move(operation);
          got = result ? *result : result.error().to_string();
        }(run_blocking(pool.get_executor(), [text = std::string(100, 'k')] { return text; }), got));
  ASSERT_TRUE(run_until(context, [&] { return got.has_value(); }));
  EXPECT_EQ(got, std::string(100, 'k'));
  pool.join();
}

}  // namespace
}  // namespace nuvex::runtime

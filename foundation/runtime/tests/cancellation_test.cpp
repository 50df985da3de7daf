/*
 * Tests CancellationToken. Copies share one cancelled flag, cancelled() lets coroutines wait on
 * it, and async_wait joins asio composition such as a parallel group. One test checks that each
 * waiter wakes once; the other checks that a wait losing a race is withdrawn with
 * operation_aborted and leaves no pending work.
 */
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <chrono>

namespace nuvex::runtime {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareOneFlagAndCancelWakesEveryWaiterOnce) {
  asio::io_context context;
  CancellationToken token;
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is under test
  CancellationToken copy = token;
  CancellationToken other;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    spawn(context.get_executor(), [](CancellationToken token, int& woken) -> asio::awaitable<void> {
      co_await token.cancelled();
      ++woken;
    }(token, woken));
  }
  // The three waiters park on the shared flag; nothing has cancelled yet.
  run_ready(context);
  EXPECT_EQ(woken, 0);

  copy.cancel();
  // A second cancel is allowed and wakes nobody again: woken stays at 3.
  copy.cancel();
  ASSERT_TRUE(run_until(context, [&] { return woken == 3; }));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(other.is_cancelled()) << "tokens are independent";

  bool at_once = false;
  spawn(context.get_executor(), [](CancellationToken token, bool& done) -> asio::awaitable<void> {
    co_await token.cancelled();
    done = true;
  }(token, at_once));
  // A wait on a token already cancelled completes right away.
  EXPECT_TRUE(run_until(context, [&] { return at_once; }));
  EXPECT_EQ(woken, 3);
}

TEST(CancellationToken, LosingBranchOfAParallelGroupIsWithdrawnCleanly) {
  asio::io_context context;
  CancellationToken token;
  asio::steady_timer timer(context, 1ms);
  std::optional<std::error_code> token_result;
  asio::experimental::make_parallel_group(
      asio::bind_executor(context, token.async_wait(asio::experimental::deferred)),
      timer.async_wait(asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(),
                  asio::bind_executor(context, [&](std::array<std::size_t, 2> order,
                                                   std::error_code token_error, std::error_code) {
                    // The timer fires after 1 ms while the token is never cancelled, so the group
                    // cancels the token's wait.
                    EXPECT_EQ(order[0], 1u) << "the timer finishes first";
                    token_result = token_error;
                  }));
  // run() returns only once nothing is pending: the withdrawn wait left nothing behind.
  context.run_for(test_support::patience);
  // stopped() means the context ran out of work before patience passed.
  ASSERT_TRUE(context.stopped());
  ASSERT_HAS_VALUE(token_result);
  EXPECT_EQ(*token_result, asio::error::operation_aborted);

  token.cancel();  // nobody is left to wake
  context.restart();
  // poll runs no handler, because the withdrawn wait was already removed from the token.
  EXPECT_EQ(context.poll(), 0u);
}

}  // namespace
}  // namespace nuvex::runtime

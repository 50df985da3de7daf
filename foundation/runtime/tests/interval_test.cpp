/*
 * Tests Interval and IntervalSchedule against a fake clock. The schedule keeps the next due time
 * one period on. A tick taken more than 5 ms late restarts the spacing from when it was taken, so
 * missed ticks do not pile up. take_ticks drives tick() and moves the clock after each tick.
 * wait_cancel_or_tick puts the interval into wait_ready beside a cancellation branch.
 */
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/interval.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/runtime/wait_ready.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace nuvex::runtime {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// An origin an hour past the clock's epoch; every time in the tests is an offset from it.
const TimePoint origin{std::chrono::hours(1)};

/// Takes one tick per entry of `clock_after_tick`, moving the fake clock to it after each
/// (as if the tick's write ended then).
asio::awaitable<void> take_ticks(Interval& interval, TimePoint& now,
                                 std::vector<std::chrono::milliseconds> clock_after_tick,
                                 std::vector<std::chrono::milliseconds>& taken, bool& done) {
  for (auto next_now : clock_after_tick) {
    const TimePoint at = co_await interval.tick();
    // tick() yields the time the tick was taken, stored here as an offset from origin.
    taken.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - origin));
    now = origin + next_now;
  }
  done = true;
}

asio::awaitable<void> wait_cancel_or_tick(CancellationToken token, Interval& interval,
                                          std::optional<std::size_t>& ready) {
  auto picker = BranchPicker::starting_at(1);  // the check starts at the interval
  // ready gets the index of the chosen branch: 0 for the cancellation, 1 for the interval.
  ready = co_await wait_ready(picker, CancelledBranch(token), interval);
}

TEST(IntervalSchedule, LateTicksRestartTheSpacingOnlyPastFiveMilliseconds) {
  struct Case {
    const char* name;
    std::chrono::microseconds taken_late;
    std::chrono::microseconds next_due;  // from the first due time
  };
  const Case cases[] = {
      {"on time", 0us, 100ms},           {"early", -2ms, 100ms},
      {"exactly the limit", 5ms, 100ms}, {"just past the limit", 5001us, 105001us},
      {"much later", 300ms, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntervalSchedule schedule(100ms, origin);
    schedule.taken_at(origin + c.taken_late);
    // Example: 5001 µs late is past the 5 ms limit, so the next due time is 5001 µs plus 100 ms =
    // 105001 µs; exactly 5 ms late keeps 100 ms.
    EXPECT_EQ(schedule.due() - origin, c.next_due);
  }
}

TEST(Interval, SlowWriterGetsNoBurstOfCatchUpTicks) {
  // Period 100 ms; the first write takes 300 ms, later ones are instant: ticks are taken at
  // 0, 300, 400 and 500 ms, never twice in a row at 300.
  asio::io_context context;
  TimePoint now = origin;
  Interval interval(context.get_executor(), 100ms, [&] { return now; });
  std::vector<std::chrono::milliseconds> taken;
  bool done = false;
  spawn(context.get_executor(),
        take_ticks(interval, now, {300ms, 400ms, 500ms, 550ms}, taken, done));
  ASSERT_TRUE(run_until(context, [&] { return done; }));
  EXPECT_EQ(taken, (std::vector<std::chrono::milliseconds>{0ms, 300ms, 400ms, 500ms}));
  // The tick taken at 500 ms was on time, so the next one is due 100 ms later, at 600 ms.
  EXPECT_EQ(interval.due() - origin, 600ms);
  EXPECT_FALSE(interval.is_ready()) << "at 550 ms the tick due at 600 ms is not ready";
}

TEST(Interval, IsOneBranchOfAWaitAndAnEarlierCancellationWins) {
  asio::io_context context;
  TimePoint now = origin;
  Interval interval(context.get_executor(), 100ms, [&] { return now; });
  // Taking the first tick puts the next one 100 ms away, so the interval is not ready while now
  // stays at origin.
  interval.take();
  CancellationToken token;
  token.cancel();
  std::optional<std::size_t> ready;
  spawn(context.get_executor(), wait_cancel_or_tick(token, interval, ready));
  ASSERT_TRUE(run_until(context, [&] { return ready.has_value(); }));
  ASSERT_HAS_VALUE(ready);
  // Only the cancellation is ready, so branch 0 is picked.
  EXPECT_EQ(*ready, 0u);

  // At the due time both branches are ready, and starting the check at the interval picks 1.
  now = interval.due();
  ready.reset();
  spawn(context.get_executor(), wait_cancel_or_tick(token, interval, ready));
  ASSERT_TRUE(run_until(context, [&] { return ready.has_value(); }));
  ASSERT_HAS_VALUE(ready);
  EXPECT_EQ(*ready, 1u);
}

}  // namespace
}  // namespace nuvex::runtime

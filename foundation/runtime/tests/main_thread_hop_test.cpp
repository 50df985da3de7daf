/*
 * Tests BoundedHop, which posts functions to a MainThreadHop and lets a caller go on only while
 * fewer than its bound are outstanding. StalledMainThread queues posted functions and runs them
 * one at a time on take_one, so the tests can watch posters being held back and let go.
 */
#include <nuvex/runtime/main_thread_hop.hpp>
#include <nuvex/runtime/task.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace nuvex::runtime {
namespace {

/// A main thread that only takes work when the test says so.
class StalledMainThread : public MainThreadHop {
 public:
  void post(std::function<void()> fn) override { queued.push_back(std::move(fn)); }
  // Needs at least one queued function; runs the oldest.
  void take_one() {
    auto fn = std::move(queued.front());
    queued.pop_front();
    fn();
  }
  std::deque<std::function<void()>> queued;
};

TEST(BoundedHop, StalledMainThreadHoldsBackPostersUntilItTakesWork) {
  asio::io_context context;
  auto main_thread = std::make_shared<StalledMainThread>();
  BoundedHop hop(main_thread, 2);
  int posted = 0;
  int ran = 0;
  spawn(context.get_executor(),
        [](BoundedHop& hop, int& posted, int& ran) -> asio::awaitable<void> {
          for (int i = 0; i < 5; ++i) {
            co_await hop.run([&ran] { ++ran; });
            ++posted;
          }
        }(hop, posted, ran));

  run_ready(context);
  // With a bound of 2, the third run waits because neither posted function has been taken.
  EXPECT_EQ(posted, 2);
  EXPECT_EQ(main_thread->queued.size(), 2u);

  main_thread->take_one();
  run_ready(context);
  EXPECT_EQ(ran, 1);
  // Running one function frees a place, so the third post goes through and the fourth waits.
  EXPECT_EQ(posted, 3);

  main_thread->queued.clear();  // functions destroyed untaken give their place back too
  run_ready(context);
  // Both queued functions are destroyed untaken, freeing two places for the fourth and fifth
  // posts.
  EXPECT_EQ(posted, 5);
}

TEST(BoundedHop, DefaultBoundIsFour) {
  asio::io_context context;
  auto main_thread = std::make_shared<StalledMainThread>();
  BoundedHop hop(main_thread);
  int posted = 0;
  spawn(context.get_executor(), [](BoundedHop& hop, int& posted) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      co_await hop.run([] {});
      ++posted;
    }
  }(hop, posted));
  run_ready(context);
  EXPECT_EQ(posted, 4);
}

}  // namespace
}  // namespace nuvex::runtime

// SIGINT and SIGTERM: the first asks for an orderly stop, a second ends the process at once.
#include <nuvex/backend/stop_signals.hpp>

#include <nuvex/test_support/waits.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>

#include <unistd.h>

namespace nuvex::backend {
namespace {

TEST(StopSignals, TheFirstSignalCallsTheStopFunctionOnceOutsideTheHandler) {
  for (int signo : {SIGINT, SIGTERM}) {
    std::promise<void> called;
    int calls = 0;
    {
      StopSignals stop([&] {
        ++calls;
        called.set_value();
      });
      ASSERT_EQ(::raise(signo), 0);
      // The deadline only bounds a hang.
      ASSERT_TRUE(test_support::ready_within(called.get_future())) << signo;
    }
    EXPECT_EQ(calls, 1) << signo;
  }
}

TEST(StopSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int first;
    int second;
  };
  for (const Case c : {Case{SIGTERM, SIGTERM}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGTERM}}) {
    EXPECT_EXIT(
        {
          // The stop function never ends the program: only the second signal can.
          StopSignals stop([] {});
          ::raise(c.first);
          ::raise(c.second);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(c.second), "")
        << c.first << " then " << c.second;
  }
}

TEST(StopSignalsDeathTest, TheDefaultActionIsBackOnceTheWatcherEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          StopSignals stop([] {});
        }
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace nuvex::backend

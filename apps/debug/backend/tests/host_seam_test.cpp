/*
 * Checks the host seam in three ways. A Responder must deliver one Answer per command, copies
 * share that one answer, and a Responder destroyed unanswered still delivers a failure.
 * run_on_large_stack and build_on_context_thread must run their work on another thread with a
 * stack of at least kContextStackBytes. A failed build, a throwing build or a failed run must exit
 * the process with code 101 and a message.
 */
#include <nuvex/backend/host.hpp>
#include <nuvex/backend/startup.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include <string>
#include <thread>
#include <vector>

namespace nuvex::backend {
namespace {

TEST(Responder, TheFirstAnswerCountsAndAnUnansweredCallStillAnswers) {
  std::vector<Answer> delivered;
  {
    Responder reply("send_bytes", [&](Answer a) { delivered.push_back(std::move(a)); });
    // A copy shares the one answer: that is what this checks, so the copy stays a copy.
    Responder copy = reply;  // NOLINT(performance-unnecessary-copy-initialization)
    // The copy answers first, so this is the answer that reaches `delivered`.
    EXPECT_TRUE(copy.ok_json("null"));
    // error returns false because the shared answer is already taken, and nothing more is
    // delivered.
    EXPECT_FALSE(reply.error("late"));
    EXPECT_TRUE(reply.answered());
  }
  {
    // This scope ends without any answer, so the destructor delivers a failure that names the
    // command.
    Responder dropped("open_channel", [&](Answer a) { delivered.push_back(std::move(a)); });
  }
  EXPECT_EQ(delivered,
            (std::vector<Answer>{{true, "null"},
                                 {false, "command open_channel ended without an answer"}}));
}

TEST(ContextThread, RunsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attributes;
    // pthread_getattr_np reports the running thread's real attributes, including the stack size it
    // was created with.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_GE(stack, kContextStackBytes);
  // A different thread id shows that the work did not simply run inline on the caller.
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(build_on_context_thread([] { return Expected<int, std::string>(42); }), 42);
}

TEST(ContextThreadDeathTest, AFailedBuildExitsWith101) {
  // The threadsafe style re-runs the test binary for each death test instead of forking a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_context_thread(
                  [] { return Expected<int, std::string>(unexpected(std::string("bad"))); }),
              ::testing::ExitedWithCode(101),
              "error while building the application context: creation failed");
  // A thrown exception ends the same way as an unexpected result: exit code 101 and "creation
  // failed".
  EXPECT_EXIT(build_on_context_thread(
                  []() -> Expected<int, std::string> { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "creation failed");
  EXPECT_EXIT(fatal_run_failed("cannot open display"), ::testing::ExitedWithCode(101),
              "failed to run Nuvex Debug: cannot open display");
}

}  // namespace
}  // namespace nuvex::backend

// Loop and sequence sends: checks, payload order, the interval rule, replacing, stopping, and
// the task map that keeps one timed send per channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../src/send_tasks.hpp"
#include "sends_test_support.hpp"

namespace nuvex::debug_core {
namespace {

using namespace std::chrono_literals;
using Payloads = std::vector<std::vector<std::uint8_t>>;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A task that ignores its token and would wait an hour.
asio::awaitable<void> sleep_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(SendTasksTest, ReplacesStopsTheOldEntryAndAFinishingTaskRemovesOnlyItsOwn) {
  runtime::Runtime runtime(2, 1);
  SendTasks tasks;
  std::vector<TaskEntry> started;
  auto start = [&](SendTasks::Replace replace) {
    test_support::run(runtime.executor(), tasks.start(5, replace, [&](std::uint64_t task_id) {
      TaskEntry entry;
      entry.task_id = task_id;
      entry.task = runtime::spawn(runtime.executor(), sleep_an_hour());
      started.push_back(entry);
      return entry;
    }));
  };

  start(SendTasks::Replace::Abort);
  start(SendTasks::Replace::Abort);   // the first is cancelled and aborted
  start(SendTasks::Replace::Cancel);  // the second is only cancelled
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].task_id, 1u);
  EXPECT_EQ(started[1].task_id, 2u);
  EXPECT_EQ(started[2].task_id, 3u);
  EXPECT_TRUE(started[0].token.is_cancelled());
  EXPECT_TRUE(wait_until([&] { return started[0].task.is_finished(); }));
  EXPECT_TRUE(started[1].token.is_cancelled());
  EXPECT_FALSE(started[1].task.is_finished());
  EXPECT_FALSE(started[2].token.is_cancelled());

  // A replaced task's end step leaves its successor's entry alone.
  test_support::run(runtime.executor(), tasks.remove_if_mine(5, 2));
  EXPECT_TRUE(test_support::run(runtime.executor(), tasks.contains(5)));
  test_support::run(runtime.executor(), tasks.remove_if_mine(5, 3));
  EXPECT_FALSE(test_support::run(runtime.executor(), tasks.contains(5)));

  for (const auto& entry : started) entry.task.abort();
}

class SequenceSendTest : public SendFixture {};

TEST_F(SequenceSendTest, RefusesBadRequestsInOrderAndKeepsTheRunningSend) {
  TcpSink sink;
  open_to(1, sink);
  ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}}, 20, std::nullopt)));  // 20 is accepted
  ASSERT_TRUE(sink.wait_bytes(1));

  struct Case {
    core::ChannelId id;
    Payloads payloads;
    std::uint64_t interval_ms;
    std::string error;
  };
  const Case cases[] = {
      {2, {}, 5, "invalid loop request: empty payload"},  // checked before interval and channel
      {1, {{}}, 20, "invalid loop request: empty payload"},
      {1, {{1, 2}, {}}, 20, "invalid loop request: empty payload"},
      {1, {{1}}, 19, "invalid loop request: interval must be >= 20ms"},
      {7, {{1}}, 20, "channel 7 is not open"},
  };
  for (const Case& c : cases) {
    const ManagerResult result =
        run(manager_->start_sequence(c.id, c.payloads, c.interval_ms, std::nullopt));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  run(manager_->stop_sequence(7));  // not registered: nothing happens
  run(manager_->stop_sequence(2));

  // The loop started first still runs, with its own payload.
  const std::size_t before = sink.bytes().size();
  ASSERT_TRUE(sink.wait_bytes(before + 3));
  EXPECT_EQ(text_of(sink.bytes()), std::string(sink.bytes().size(), 'A'));
}

// A loop that could never send is refused at its start with the answer a single send gets,
// instead of being accepted and ending silently at its first tick.
TEST_F(SequenceSendTest, AStartThatCannotSendAnswersAsASendWould) {
  ASSERT_TRUE(run(manager_->open(3, core::ChannelKind::Udp, "udp://127.0.0.1:0")));
  ASSERT_TRUE(run(manager_->open(4, core::ChannelKind::TcpServer, "tcp://127.0.0.1:0")));
  struct Case {
    core::ChannelId id;
    std::optional<std::string> target;
    std::string error;
  };
  const Case cases[] = {
      {3, std::nullopt,
       "no send target: configure a default peer or wait for an incoming datagram"},
      {3, "  ", "no send target: configure a default peer or wait for an incoming datagram"},
      {4, "2", "client 2 not found on this channel"},
      {4, " 1", "invalid send target ' 1': expect client id or 'all'"},
  };
  for (const Case& c : cases) {
    const ManagerResult sent = run(manager_->send(c.id, {1}, c.target));
    const ManagerResult looped = run(manager_->start_sequence(c.id, {{1}}, 20, c.target));
    ASSERT_FALSE(sent) << c.error;
    ASSERT_FALSE(looped) << c.error;
    EXPECT_EQ(looped.error().to_string(), c.error);
    EXPECT_EQ(looped.error().to_string(), sent.error().to_string());
  }
  // A loop to all clients of a server without any, or to an explicit UDP target, starts.
  EXPECT_TRUE(run(manager_->start_sequence(4, {{1}}, 20, std::nullopt)));
  EXPECT_TRUE(run(manager_->start_sequence(3, {{1}}, 20, std::string("127.0.0.1:9"))));
}

TEST_F(SequenceSendTest, WritesThePayloadsInTurn) {
  TcpSink sink;
  open_to(1, sink);
  auto tx = manager_->subscribe_tx();
  ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}, {'B', 'b'}, {'C'}}, 20, std::nullopt)));
  ASSERT_TRUE(sink.wait_bytes(9));
  EXPECT_EQ(text_of(sink.bytes()).substr(0, 9), "ABbCABbCA");
  // Each tick is a write of the send path, with its own event.
  for (const std::string expected : {"A", "Bb", "C", "A"}) {
    auto event = run(tx.recv());
    ASSERT_TRUE(event);
    EXPECT_EQ(text_of((*event)->bytes), expected);
  }
}

class SequenceClockTest : public SendFixture {
 protected:
  void SetUp() override { make_manager(clock_.function()); }
  FakeClock clock_;
};

TEST_F(SequenceClockTest, FirstTickAtOnceLateTicksDelayedNotMadeUp) {
  TcpSink sink;
  open_to(1, sink);
  auto expect_after = [&](std::chrono::milliseconds at, const std::string& written) {
    clock_.set(at);
    EXPECT_TRUE(sink.wait_bytes(written.size())) << "at " << at.count() << " ms";
    EXPECT_TRUE(sink.goes_quiet(quiet_window));
    EXPECT_EQ(text_of(sink.bytes()), written) << "at " << at.count() << " ms";
  };

  ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}, {'B'}, {'C'}, {'D'}}, 100, std::nullopt)));
  expect_after(0ms, "A");  // due at once: the clock has not moved
  expect_after(100ms, "AB");
  expect_after(400ms, "ABC");  // taken 200 ms late: the tick due at 300 is not made up
  expect_after(499ms, "ABC");  // spacing restarts from 400
  expect_after(500ms, "ABCD");
  expect_after(603ms, "ABCDA");  // 3 ms late is on time: the next stays due at 700
  expect_after(699ms, "ABCDA");
  expect_after(700ms, "ABCDAB");
}

TEST_F(SequenceSendTest, SecondStartReplacesTheFirst) {
  TcpSink sink;
  open_to(1, sink);
  ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}}, 20, std::nullopt)));
  ASSERT_TRUE(sink.wait_bytes(2));
  ASSERT_TRUE(run(manager_->start_sequence(1, {{'B'}, {'C'}}, 20, std::nullopt)));
  ASSERT_TRUE(wait_until([&] {
    const std::string got = text_of(sink.bytes());
    const auto first_b = got.find('B');
    return first_b != std::string::npos && got.size() >= first_b + 6;
  }));
  const std::string got = text_of(sink.bytes());
  const auto first_b = got.find('B');
  EXPECT_EQ(got.substr(0, first_b), std::string(first_b, 'A'));
  EXPECT_EQ(got.substr(first_b, 6), "BCBCBC");
}

TEST_F(SequenceSendTest, StopEndsTheSend) {
  TcpSink sink;
  open_to(1, sink);
  ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}}, 20, std::nullopt)));
  ASSERT_TRUE(sink.wait_bytes(2));
  run(manager_->stop_sequence(1));
  EXPECT_TRUE(sink.goes_quiet(quiet_window));
  run(manager_->stop_sequence(1));  // nothing left to stop
}

TEST_F(SequenceSendTest, CloseStopsTheSendBeforeTheIdIsReused) {
  TcpSink first;
  open_to(1, first);
  ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}}, 20, std::nullopt)));
  ASSERT_TRUE(first.wait_bytes(2));
  ASSERT_TRUE(run(manager_->close(1)));
  EXPECT_TRUE(first.wait_eof());

  TcpSink second;
  open_to(1, second);
  std::this_thread::sleep_for(quiet_window);
  EXPECT_TRUE(second.bytes().empty());
}

// Regression: two starts that interleaved left the replaced task writing, out of reach of
// every later stop.
TEST_F(SequenceSendTest, InterleavedStartsLeaveNoStrayTask) {
  TcpSink sink;
  open_to(1, sink);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<ManagerResult>> starts;
    starts.reserve(8);
    for (std::uint8_t n = 0; n < 8; ++n) {
      starts.push_back(std::async(std::launch::async, [&, n] {
        return run(manager_->start_sequence(1, {{n}}, 20, std::nullopt));
      }));
    }
    for (auto& start : starts) ASSERT_TRUE(start.get());
    run(manager_->stop_sequence(1));
    ASSERT_TRUE(sink.goes_quiet(quiet_window)) << "round " << round;
  }
}

// Regression: stopping a send in the middle of a write left half a payload on the stream.
TEST_F(SequenceSendTest, StopLetsAWriteInProgressFinishAndStartsNoOther) {
  TcpSink sink(64 * 1024);
  sink.set_reading(false);
  open_to(1, sink, "send_buffer=65536");
  std::vector<std::uint8_t> payload(std::size_t{4} * 1024 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(run(manager_->start_sequence(1, {payload}, 20, std::nullopt)));
  // The first write has begun and is stuck: far more than the socket buffers hold.
  ASSERT_TRUE(wait_until([&] { return sink.unread() > 0; }));
  run(manager_->stop_sequence(1));

  sink.set_reading(true);
  EXPECT_TRUE(sink.wait_bytes(payload.size()));
  EXPECT_TRUE(sink.goes_quiet(quiet_window));
  EXPECT_TRUE(sink.bytes() == payload) << sink.bytes().size() << " bytes";
}

// Regression: an interval near the top of the range overflowed into a zero or negative period.
TEST_F(SequenceSendTest, HugeIntervalSaturatesInsteadOfOverflowing) {
  TcpSink sink;
  open_to(1, sink);
  for (const std::uint64_t interval_ms :
       {std::uint64_t{1} << 58, std::uint64_t{9223372036855}, UINT64_MAX}) {
    const std::size_t before = sink.bytes().size();
    ASSERT_TRUE(run(manager_->start_sequence(1, {{'A'}}, interval_ms, std::nullopt)));
    ASSERT_TRUE(sink.wait_bytes(before + 1));
    std::this_thread::sleep_for(quiet_window);
    EXPECT_EQ(sink.bytes().size(), before + 1) << interval_ms;
  }
  run(manager_->stop_sequence(1));
}

}  // namespace
}  // namespace nuvex::debug_core

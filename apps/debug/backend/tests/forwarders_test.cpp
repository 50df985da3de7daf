/*
 * Tests the forwarder coroutines that drain broadcast queues of rx, tx, state, peer and progress
 * records and emit each as a named JSON event on an EventSink. RecordingSink stands in for the
 * host: it stores what it takes and, per call index, can refuse or throw. A forwarder ends once
 * its queue is closed and emptied, so most tests fill a queue, drop its sender, spawn the
 * forwarder on a two-thread runtime and wait for the task to finish. Tests cover byte forms, lag
 * reporting, surviving bad records and how queued progress records are cut down by
 * progress_to_emit.
 */
#include <nuvex/backend/forwarders.hpp>
#include <nuvex/backend/payloads.hpp>

#include <nuvex/log/log.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/test_support/waits.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nuvex::backend {
namespace {

using namespace debug_core;

// Keeps every event it is given; can refuse or throw on chosen ones.
class RecordingSink final : public EventSink {
 public:
  // Called with the index of each emit call, refused and thrown ones included; with no behaviour
  // set every event is taken.
  std::function<int(std::size_t)> behaviour;  // per event index: 0 take, 1 refuse, 2 throw
  BytesForm form = BytesForm::decimal;

  BytesForm bytes_form() const noexcept override { return form; }

  // The index is taken under the lock because forwarders on different threads may emit at the same
  // time.
  asio::awaitable<bool> emit(std::string event, std::string payload) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = seen_++;
    }
    const int mode = behaviour ? behaviour(index) : 0;
    // Thrown inside the coroutine, so the forwarder awaiting emit sees the exception.
    if (mode == 2) throw std::runtime_error("sink broke");
    if (mode == 1) co_return false;
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), std::move(payload));
    co_return true;
  }

  // Returns a copy taken under the lock, safe to read while forwarders still run.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t seen_ = 0;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Polls until the task ends; false if wait_until gives up first, which the callers assert on.
bool wait_finished(const runtime::TaskHandle& task) {
  return test_support::wait_until([&] { return task.is_finished(); });
}

class Forwarders : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Each forwarder writes its records in the sink's byte form; only data carries bytes.
TEST_F(Forwarders, EachQueueBecomesItsNamedEventInTheSinksByteForm) {
  struct Case {
    BytesForm form;
    const char* rx;
    const char* tx;
  };
  // The same bytes in both forms: [1, 255] is "Af8=" in base64 and [2] is "Ag=="; the other three
  // events carry no bytes and read the same in either form.
  const Case cases[] = {
      {BytesForm::decimal, R"({"channelId":1,"frames":[{"atMs":10,"peer":null,"bytes":[1,255]}]})",
       R"({"channelId":2,"atMs":20,"peer":"a:1","bytes":[2]})"},
      {BytesForm::base64, R"({"channelId":1,"frames":[{"atMs":10,"peer":null,"bytes":"Af8="}]})",
       R"({"channelId":2,"atMs":20,"peer":"a:1","bytes":"Ag=="})"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    sink->form = c.form;
    auto [rx_tx, rx_rx] = runtime::broadcast_channel<RxBatchEvent>(16);
    auto [tx_tx, tx_rx] = runtime::broadcast_channel<TxEvent>(16);
    auto [st_tx, st_rx] = runtime::broadcast_channel<StateEvent>(16);
    auto [pe_tx, pe_rx] = runtime::broadcast_channel<PeerEvent>(16);
    auto [pr_tx, pr_rx] = runtime::broadcast_channel<ProgressEvent>(16);
    // Channel 1, one frame at atMs 10 with no peer, which becomes "peer":null.
    rx_tx.send(RxBatchEvent{1, {{10, std::nullopt, {1, 255}}}});
    tx_tx.send(TxEvent{2, 20, "a:1", {2}});
    st_tx.send(StateEvent{3, ChannelState::open()});
    pe_tx.send(PeerEvent{4, 1, "b:2", PeerAction::Joined});
    pr_tx.send(ProgressEvent{5, 1, 2, ProgressStatus::Running, std::nullopt});
    // Dropping the senders closes the queues: each forwarder emits what it holds, then ends.
    {
      // Moving the sender into a local that dies at the brace closes the queue while its record is
      // still buffered.
      auto drop = std::move(rx_tx);
    }
    {
      auto drop = std::move(tx_tx);
    }
    {
      auto drop = std::move(st_tx);
    }
    {
      auto drop = std::move(pe_tx);
    }
    {
      auto drop = std::move(pr_tx);
    }
    std::vector<runtime::TaskHandle> tasks{
        runtime::spawn(runtime_.executor(), forward_rx_events(std::move(rx_rx), sink)),
        runtime::spawn(runtime_.executor(), forward_tx_events(std::move(tx_rx), sink)),
        runtime::spawn(runtime_.executor(), forward_state_events(std::move(st_rx), sink)),
        runtime::spawn(runtime_.executor(), forward_peer_events(std::move(pe_rx), sink)),
        runtime::spawn(runtime_.executor(), forward_progress_events(std::move(pr_rx), sink)),
    };
    for (const auto& task : tasks) ASSERT_TRUE(wait_finished(task));
    auto events = sink->events();
    // The five forwarders run concurrently, so the order between their events is not fixed;
    // sorting by event name makes it comparable.
    std::ranges::sort(events);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"debug:peer", R"({"channelId":4,"clientId":1,"addr":"b:2","action":"joined"})"},
        {"debug:progress", R"({"channelId":5,"sentBytes":1,"totalBytes":2,"status":"running"})"},
        {"debug:rx", c.rx},
        {"debug:state", R"({"channelId":3,"state":"open"})"},
        {"debug:tx", c.tx},
    };
    EXPECT_EQ(events, expected);
  }
}

// 5000 batches published while the forwarder cannot run: the ring keeps the newest 4096, so
// it reports 904 lost once, then emits the 4096 still held, in order.
TEST_F(Forwarders, FallingBehindWarnsOnceAndGoesOnInOrder) {
  log::testing::CapturedLog capture("nuvex=info");
  // Capacity 4096 and 5000 sends before any reader runs: the first 5000 - 4096 = 904 are
  // overwritten.
  auto [sender, receiver] = runtime::broadcast_channel<RxBatchEvent>(4096);
  for (std::uint64_t i = 0; i < 5000; ++i) sender.send(RxBatchEvent{i, {}});
  {
    auto drop = std::move(sender);
  }
  auto task = runtime::spawn(runtime_.executor(), forward_rx_events(std::move(receiver), sink_));
  ASSERT_TRUE(wait_finished(task));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                 " WARN nuvex_debug_app: debug event receiver lagged skipped=904"});
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 4096U);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The survivors are ids 904 to 4999, emitted in send order.
    ASSERT_EQ(nlohmann::json::parse(events[i].second)["channelId"], 904 + i);
  }
}

TEST_F(Forwarders, LagIsSilentWhenWarningsAreFilteredOut) {
  log::testing::CapturedLog capture("nuvex=error");
  // Capacity 2 with 5 sends loses 3; the warning is below the error filter, so nothing is logged,
  // yet the 2 survivors are still emitted.
  auto [sender, receiver] = runtime::broadcast_channel<StateEvent>(2);
  for (std::uint64_t i = 0; i < 5; ++i) sender.send(StateEvent{i, ChannelState::closed()});
  {
    auto drop = std::move(sender);
  }
  auto task = runtime::spawn(runtime_.executor(), forward_state_events(std::move(receiver), sink_));
  ASSERT_TRUE(wait_finished(task));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(sink_->events().size(), 2U);
}

// A refused or failing emission, or text that is not UTF-8, costs that record alone: the
// forwarder keeps going with the next ones.
TEST_F(Forwarders, OneBadRecordNeverStopsTheForwarder) {
  // Index 0 is refused and 1 throws; every later call is taken.
  sink_->behaviour = [](std::size_t index) { return index == 0 ? 1 : index == 1 ? 2 : 0; };
  auto [sender, receiver] = runtime::broadcast_channel<StateEvent>(16);
  // Spawned before the sends, so the forwarder may take records as they arrive rather than all at
  // once.
  auto task = runtime::spawn(runtime_.executor(), forward_state_events(std::move(receiver), sink_));
  sender.send(StateEvent{1, ChannelState::open()});                      // refused
  sender.send(StateEvent{2, ChannelState::open()});                      // the sink throws
  sender.send(StateEvent{3, ChannelState::error("bad \xC3\x28 text")});  // ill-formed UTF-8
  sender.send(StateEvent{4, ChannelState::closed()});
  {
    auto drop = std::move(sender);
  }
  ASSERT_TRUE(wait_finished(task));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 2U);
  // The third record is emitted with the ill-formed byte replaced by U+FFFD (EF BF BD) and the
  // following "(" kept.
  EXPECT_EQ(events[0].second,
            "{\"channelId\":3,\"state\":\"error\",\"message\":\"bad \xEF\xBF\xBD( text\"}");
  EXPECT_EQ(events[1].second, R"({"channelId":4,"state":"closed"})");
}

// Progress taken together: a channel's running record goes when a later record of the same
// channel follows; every other record stays, in order.
TEST(ProgressToEmit, LeavesOutOnlyRunningRecordsALaterOneOfTheirChannelFollows) {
  using S = ProgressStatus;
  // Every record has totalBytes 10 and no message; only channel, sentBytes and status vary.
  auto record = [](ChannelId id, std::uint64_t sent, S status) {
    return ProgressEvent{id, sent, 10, status, std::nullopt};
  };
  // Records are compared through their payload text, which covers every field the page sees.
  auto shown = [](const std::vector<ProgressEvent>& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const auto& r : records) texts.push_back(progress_payload(r));
    return texts;
  };
  struct Case {
    const char* what;
    std::vector<ProgressEvent> taken;
    std::vector<ProgressEvent> kept;
  };
  // In the cancelled case, Cancelled(4) stays because it is not running and Running(2) goes
  // because Error(3) follows on channel 1. Error(3) stays, and Running(6) stays as the last
  // record.
  const std::vector<Case> cases = {
      {"running records end in done: only done",
       {record(1, 4, S::Running), record(1, 8, S::Running), record(1, 10, S::Done)},
       {record(1, 10, S::Done)}},
      {"the last running record of a send under way stays",
       {record(1, 4, S::Running), record(1, 8, S::Running)},
       {record(1, 8, S::Running)}},
      {"another channel's records do not count",
       {record(1, 4, S::Running), record(2, 4, S::Running), record(2, 8, S::Done)},
       {record(1, 4, S::Running), record(2, 8, S::Done)}},
      {"a cancelled send and its successor: every last record stays, in order",
       {record(1, 4, S::Cancelled), record(1, 2, S::Running), record(1, 3, S::Error),
        record(1, 6, S::Running)},
       {record(1, 4, S::Cancelled), record(1, 3, S::Error), record(1, 6, S::Running)}},
      {"nothing taken", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(progress_to_emit(c.taken)), shown(c.kept)) << c.what;
  }
}

// A file send of many chunks reaches the page as far fewer events when they wait together,
// ending with the send's last record.
TEST_F(Forwarders, ProgressWaitingTogetherIsEmittedOnlyAsTheRecordsThePageNeeds) {
  // Capacity 1024 holds all 257 records, so none are lost; all are queued before the forwarder
  // runs, and it takes them as one group.
  auto [sender, receiver] = runtime::broadcast_channel<ProgressEvent>(1024);
  for (std::uint64_t sent = 1; sent <= 256; ++sent) {
    sender.send(ProgressEvent{7, sent, 256, ProgressStatus::Running, std::nullopt});
  }
  sender.send(ProgressEvent{7, 256, 256, ProgressStatus::Done, std::nullopt});
  {
    auto drop = std::move(sender);
  }
  auto task =
      runtime::spawn(runtime_.executor(), forward_progress_events(std::move(receiver), sink_));
  ASSERT_TRUE(wait_finished(task));
  const auto events = sink_->events();
  // All were waiting when the forwarder first ran: only the send's last record says anything.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].second,
            R"({"channelId":7,"sentBytes":256,"totalBytes":256,"status":"done"})");
}

}  // namespace
}  // namespace nuvex::backend

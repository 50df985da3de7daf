#include <nuvex/shell/events.hpp>

#include <nuvex/test_support/waits.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nuvex::shell::EventEmitter;
using nuvex::shell::is_valid_event_name;

namespace {

// A main thread that runs nothing until the test says so.
class HeldHop : public nuvex::runtime::MainThreadHop {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // Runs (or, with run = false, destroys unrun) everything posted so far.
  void take_all(bool run = true) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& fn : batch) {
      if (run) fn();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// The page: keeps each delivery's events and its "taken" callback until the test lets it take
// them.
struct SlowPage {
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<bool> attached_bytes;
  std::vector<std::size_t> deliveries;  // events in each delivery
  std::vector<std::function<void()>> untaken;

  EventEmitter::Deliver deliver() {
    return [this](std::vector<nuvex::shell::PageEvent> delivered, std::function<void()> taken) {
      deliveries.push_back(delivered.size());
      for (auto& event : delivered) {
        events.emplace_back(std::move(event.name), std::move(event.payload_json));
        attached_bytes.push_back(event.attached_bytes);
      }
      untaken.push_back(std::move(taken));
    };
  }
  void take_all() {
    auto batch = std::move(untaken);
    untaken.clear();
    for (auto& taken : batch) taken();
  }
};

// Polls `done` until it holds (the emitters run on another thread); only a hang fails.
template <class F>
bool eventually(F done) {
  return nuvex::test_support::wait_until(done);
}

struct Producer {
  asio::io_context context;
  std::atomic<int> emitted{0};
  std::thread thread;

  void start(const EventEmitter& emitter, int count) {
    asio::co_spawn(
        context,
        [&emitter, count, this]() -> asio::awaitable<void> {
          for (int i = 0; i < count; ++i) {
            co_await emitter.emit("debug:rx", {{"n", i}});
            ++emitted;
          }
        },
        asio::detached);
    thread = std::thread([this] { context.run(); });
  }
  ~Producer() {
    context.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(EventEmitter, AStalledPageHoldsTheProducerAtTheBound) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  Producer producer;
  constexpr int total = 3 * int(EventEmitter::max_in_flight) + 5;
  producer.start(emitter, total);

  // Nothing is taken: the producer stops after the bound, with one delivery posted.
  ASSERT_TRUE(
      eventually([&] { return producer.emitted.load() == int(EventEmitter::max_in_flight); }));
  std::this_thread::sleep_for(nuvex::test_support::quiet_window);
  EXPECT_EQ(producer.emitted.load(), int(EventEmitter::max_in_flight));
  EXPECT_EQ(hop->pending(), 1u);

  // The main thread hands them to the page in one delivery, which the page does not take yet:
  // still held, and no second delivery starts meanwhile.
  hop->take_all();
  EXPECT_EQ(page.deliveries, (std::vector<std::size_t>{EventEmitter::max_in_flight}));
  std::this_thread::sleep_for(nuvex::test_support::quiet_window);
  EXPECT_EQ(producer.emitted.load(), int(EventEmitter::max_in_flight));
  EXPECT_EQ(hop->pending(), 0u);

  // Once the page takes a delivery, what was emitted meanwhile goes in the next ones; never more
  // than deliveries_out are out at a time, never more events than the bound, and every event
  // arrives once, in order.
  while (page.events.size() < std::size_t(total)) {
    ASSERT_LE(page.untaken.size(), EventEmitter::deliveries_out);
    page.take_all();
    ASSERT_TRUE(eventually([&] { return hop->pending() > 0; }));
    EXPECT_EQ(hop->pending(), 1u);
    hop->take_all();
  }
  page.take_all();
  ASSERT_TRUE(eventually([&] { return producer.emitted.load() == total; }));
  for (std::size_t n : page.deliveries) EXPECT_LE(n, EventEmitter::max_in_flight);
  for (int i = 0; i < total; ++i) {
    EXPECT_EQ(page.events[i].first, "debug:rx");
    EXPECT_EQ(page.events[i].second, "{\"n\":" + std::to_string(i) + "}");
  }
}

// A delivery takes events while it holds less than its share of payload text, so a backlog of
// large payloads goes in several deliveries, in order.
TEST(EventEmitter, ADeliveryHoldsUpToItsShareOfText) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  asio::io_context context;
  const std::string half(EventEmitter::delivery_bytes / 2, 'x');
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          co_await emitter.emit_json(std::string("debug:rx"), half + std::to_string(i));
        }
      },
      asio::detached);
  context.run();
  while (hop->pending() > 0) {
    hop->take_all();
    page.take_all();
  }
  EXPECT_EQ(page.deliveries, (std::vector<std::size_t>{2, 2, 1}));
  ASSERT_EQ(page.events.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page.events[i].second, half + std::to_string(i));
}

// While one delivery is out the next goes too, so the page never waits for a round trip; a third
// waits until the page has taken one.
TEST(EventEmitter, DeliveriesOutAtOnceAreBounded) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  asio::io_context context;
  const std::string full(EventEmitter::delivery_bytes, 'x');
  constexpr int total = int(EventEmitter::deliveries_out) + 1;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < total; ++i) {
          co_await emitter.emit_json(std::string("debug:rx"), full + std::to_string(i));
        }
      },
      asio::detached);
  context.run();
  for (std::size_t out = 1; out <= EventEmitter::deliveries_out; ++out) {
    ASSERT_EQ(hop->pending(), 1u);
    hop->take_all();
    EXPECT_EQ(page.untaken.size(), out);
  }
  EXPECT_EQ(hop->pending(), 0u);  // the last waits for the page
  auto first = std::move(page.untaken.front());
  page.untaken.erase(page.untaken.begin());
  first();
  ASSERT_EQ(hop->pending(), 1u);
  hop->take_all();
  page.take_all();
  EXPECT_EQ(page.deliveries, std::vector<std::size_t>(std::size_t(total), 1));
  ASSERT_EQ(page.events.size(), std::size_t(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(page.events[i].second, full + std::to_string(i));
}

TEST(EventEmitter, EventsDroppedOnTheWayGiveTheirPlaceBack) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  Producer producer;
  constexpr int total = 3 * int(EventEmitter::max_in_flight);
  producer.start(emitter, total);
  // The loop ended: posted deliveries are destroyed unrun, and a delivery the page was handed
  // has its callback destroyed uncalled; either way the events' places come back.
  ASSERT_TRUE(eventually([&] { return hop->pending() == 1; }));
  hop->take_all();
  ASSERT_EQ(page.untaken.size(), 1u);
  page.untaken.clear();
  while (producer.emitted.load() < total) {
    ASSERT_TRUE(eventually([&] { return hop->pending() > 0 || producer.emitted.load() == total; }));
    hop->take_all(/*run=*/false);
  }
  // The last emit may have posted a turn after the last pass: it holds the emitter's state,
  // which holds the hop, so it is destroyed here rather than left behind as a cycle.
  hop->take_all(/*run=*/false);
  EXPECT_EQ(page.deliveries.size(), 1u);
}

TEST(EventEmitter, DropsBadNamesAndEverythingAfterClose) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  asio::io_context context;
  std::vector<bool> results;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (std::string name : {"", "debug rx", "debug:rx\n", "ünicode", "<script>"}) {
          results.push_back(co_await emitter.emit(name, nullptr));
        }
        results.push_back(co_await emitter.emit_json(std::string("update:progress"),
                                                     std::string(R"({"downloaded":1,"total":0})")));
        results.push_back(
            co_await emitter.emit(std::string("debug:text"), std::string("bad \xff")));
        emitter.close();
        results.push_back(co_await emitter.emit(std::string("debug:rx"), nullptr));
      },
      asio::detached);
  context.run();
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, false, false, true, true, false}));
  hop->take_all();
  ASSERT_EQ(page.events.size(), 0u);  // closed before the main thread took them

  EXPECT_TRUE(is_valid_event_name("debug:rx"));
  EXPECT_TRUE(is_valid_event_name("update/progress_2-b"));
}

TEST(EventEmitter, PayloadTextIsValidUtf8) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  asio::io_context context;
  nlohmann::json payload = {{"message", std::string("x\xc3")}};
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await emitter.emit(std::string("debug:state"), payload);
      },
      asio::detached);
  context.run();
  hop->take_all();
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].second, "{\"message\":\"x\xef\xbf\xbd\"}");
}

// The payload reaches the page exactly as written, and the flag saying its bytes are attached
// travels with it: nothing on the way reads or rewrites the text.
TEST(EventEmitter, PayloadsGoAsWrittenWithTheirByteForm) {
  auto hop = std::make_shared<HeldHop>();
  SlowPage page;
  EventEmitter emitter(hop, page.deliver());
  asio::io_context context;
  const std::string rx = R"({"channelId":7,"frames":[{"atMs":1,"peer":null,"bytes":"AAH/"}]})";
  const std::string listed = R"({"channelId":7,"bytes":[1, 2]})";
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await emitter.emit_json(std::string("debug:rx"), rx, true);
        co_await emitter.emit_json(std::string("debug:tx"), listed);
      },
      asio::detached);
  context.run_for(nuvex::test_support::patience);
  hop->take_all();
  ASSERT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.events[0].second, rx);
  EXPECT_EQ(page.events[1].second, listed);
  EXPECT_EQ(page.attached_bytes, (std::vector<bool>{true, false}));
}

/*
 * Tests the broadcast channel. Senders push records into a bounded ring shared by all receivers,
 * and each receiver reads every record in order with try_recv or recv. A receiver that falls
 * behind gets one Lagged error counting the records it lost, then resumes at the oldest record
 * still held. Records come out as shared pointers to const, so one stored copy serves every
 * receiver. The tests cover the record and byte limits, closing, waking waiters, cancelled waits
 * and senders on threads.
 */
#include <nuvex/runtime/broadcast.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include "run_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nuvex::runtime {
namespace {

// True only for an error holding Empty: nothing new yet while a sender is still alive.
template <class T>
bool holds_empty(const Expected<std::shared_ptr<const T>, TryRecvError>& result) {
  return !result && std::holds_alternative<Empty>(result.error());
}

TEST(Broadcast, StalledReceiverGetsOneLaggedThenTheNewestRecordsInOrder) {
  auto [tx, rx] = broadcast_channel<int>(4096);
  // send returns the number of receivers the record reached, here the single receiver.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(tx.send(i), 1u);

  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  ASSERT_TRUE(std::holds_alternative<Lagged>(first.error()));
  // Capacity 4096 with 5000 sent keeps records 904 to 4999, so 5000 - 4096 = 904 were skipped.
  EXPECT_EQ(std::get<Lagged>(first.error()).skipped, 904u);

  for (int expected = 904; expected < 5000; ++expected) {
    auto record = rx.try_recv();
    ASSERT_TRUE(record) << "at " << expected;
    ASSERT_EQ(**record, expected);
  }
  EXPECT_TRUE(holds_empty<int>(rx.try_recv()));
}

std::size_t length_of(const std::string& text) { return text.size(); }

TEST(Broadcast, AByteBudgetDropsTheOldestRecordsAndTakenOnesGiveTheirBytesBack) {
  // Room for 1000 records, but only 100 bytes: ten records of ten bytes.
  auto [tx, rx] = broadcast_channel<std::string>(1000, 100, &length_of);
  // Each record is ten bytes, nine 'a' then a letter marking its index. Against a 100-byte budget
  // only the last ten of 25 are kept, indexes 15 to 24.
  for (int i = 0; i < 25; ++i) tx.send(std::string(9, 'a') + char('A' + i));
  EXPECT_EQ(tx.held_bytes(), 100u);

  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  ASSERT_TRUE(std::holds_alternative<Lagged>(first.error()));
  // 25 sent minus the 10 held gives 15 skipped.
  EXPECT_EQ(std::get<Lagged>(first.error()).skipped, 15u);
  for (int i = 15; i < 20; ++i) {
    auto record = rx.try_recv();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)->back(), char('A' + i));
  }
  // Taken records hold nothing: five more fit without a loss.
  EXPECT_EQ(tx.held_bytes(), 50u);
  for (int i = 25; i < 30; ++i) tx.send(std::string(9, 'a') + char('A' + i));
  for (int i = 20; i < 30; ++i) {
    auto record = rx.try_recv();
    ASSERT_TRUE(record) << "at " << i;
    EXPECT_EQ((*record)->back(), char('A' + i));
  }
  EXPECT_EQ(tx.held_bytes(), 0u);

  // A record larger than the whole budget is still held, alone.
  tx.send("small");
  tx.send(std::string(500, 'x'));
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(std::get<Lagged>(lagged.error()).skipped, 1u);
  auto large = rx.try_recv();
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)->size(), 500u);
  EXPECT_TRUE(holds_empty<std::string>(rx.try_recv()));
}

TEST(Broadcast, ReceiverDrainsThenSeesClosedOnceEverySenderIsGone) {
  auto [tx, rx] = broadcast_channel<std::string>(8);
  {
    // A copy of the sender counts as another sender; destroying it does not close the channel
    // while tx lives.
    BroadcastSender<std::string> second = tx;
    second.send("a");
  }
  tx.send("b");
  EXPECT_EQ(**rx.try_recv(), "a");
  EXPECT_EQ(**rx.try_recv(), "b");
  EXPECT_TRUE(holds_empty<std::string>(rx.try_recv())) << "one sender is still alive";
  tx.send("c");
  {
    auto gone = std::move(tx);
  }

  EXPECT_EQ(**rx.try_recv(), "c");
  // Closed comes only after the held records are drained, and again on every later call.
  for (int again = 0; again < 2; ++again) {
    auto end = rx.try_recv();
    ASSERT_FALSE(end);
    EXPECT_TRUE(std::holds_alternative<Closed>(end.error()));
  }
}

TEST(Broadcast, WaitingReceiverIsWokenByASendAndByTheLastSenderLeaving) {
  asio::io_context context;
  auto [tx, rx] = broadcast_channel<int>(4);
  std::vector<std::string> seen;
  spawn(context.get_executor(),
        [](BroadcastReceiver<int> rx, std::vector<std::string>& seen) -> asio::awaitable<void> {
          for (;;) {
            // Errors other than Closed, such as Lagged, just go round the loop again.
            auto result = co_await rx.recv();
            if (result) {
              seen.push_back(std::to_string(**result));
            } else if (std::holds_alternative<Closed>(result.error())) {
              seen.emplace_back("closed");
              co_return;
            }
          }
        }(std::move(rx), seen));

  // Running only the ready handlers lets the coroutine park on recv before anything is sent.
  run_ready(context);
  EXPECT_TRUE(seen.empty());
  tx.send(7);
  ASSERT_TRUE(run_until(context, [&] { return seen.size() == 1; }));
  {
    auto gone = std::move(tx);
  }
  ASSERT_TRUE(run_until(context, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "closed"}));
}

TEST(Broadcast, RecordsWithoutReceiverAreDroppedAndLateReceiversSeeOnlyLaterOnes) {
  auto [tx, rx] = broadcast_channel<int>(4);
  {
    auto gone = std::move(rx);
  }
  // With no receiver left, send reaches nobody and the record counts as dropped.
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.dropped(), 1u);

  auto early = tx.subscribe();
  tx.send(2);
  // A receiver made by subscribe sees only later sends: late never sees 2.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);

  EXPECT_EQ(**early.try_recv(), 2);
  EXPECT_EQ(**early.try_recv(), 3);
  EXPECT_EQ(**late.try_recv(), 3);
  EXPECT_TRUE(holds_empty<int>(late.try_recv()));
}

TEST(Broadcast, RecordIsStoredOnceAndFreedWhenEveryReceiverIsDoneWithIt) {
  auto [tx, first] = broadcast_channel<std::string>(2);
  auto second = tx.subscribe();
  auto third = tx.subscribe();

  auto record = std::make_shared<const std::string>(1000, 'x');
  std::weak_ptr<const std::string> watch = record;
  tx.send(std::move(record));

  auto a = *first.try_recv();
  auto b = *second.try_recv();
  // Both receivers get pointers to the same stored string.
  EXPECT_EQ(a.get(), b.get()) << "receivers share one copy";
  a.reset();
  b.reset();
  EXPECT_FALSE(watch.expired()) << "the third receiver has not taken it yet";
  {
    auto gone = std::move(third);
  }
  // Every remaining receiver had taken the record, so it was freed although it had not been pushed
  // out of the ring.
  EXPECT_TRUE(watch.expired()) << "a dropped receiver gives its share back";

  // A record nobody took is released once it falls out of the ring.
  auto kept = std::make_shared<const std::string>("old");
  watch = kept;
  tx.send(std::move(kept));
  // Capacity 2: "old" and "newer" fill the ring, and "newest" pushes "old" out before either
  // receiver reads it.
  tx.send("newer");
  EXPECT_FALSE(watch.expired());
  tx.send("newest");
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, CancelledWaitCompletesWithAbortedAndConsumesNothing) {
  asio::io_context context;
  auto [tx, rx] = broadcast_channel<int>(4);
  asio::cancellation_signal signal;
  std::optional<std::error_code> outcome;
  rx.async_wait(asio::bind_cancellation_slot(
      signal.slot(),
      asio::bind_executor(context, [&](std::error_code error) { outcome = error; })));
  run_ready(context);
  // A terminal cancellation through the bound slot withdraws the pending wait.
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(context, [&] { return outcome.has_value(); }));
  ASSERT_HAS_VALUE(outcome);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);

  tx.send(5);
  // The cancelled wait took no record: the next send is still read.
  EXPECT_EQ(**rx.try_recv(), 5);
}

TEST(Broadcast, ManySendersAndReceiversOnThreadsSeeEachSendersRecordsInOrder) {
  constexpr int senders = 4;
  constexpr int per_sender = 20000;
  constexpr int receivers = 3;
  struct Record {
    int sender;
    int index;
  };

  Runtime runtime(3, 1);
  // A ring of 256 against 80000 records lets receivers lag, so each receiver counts skipped
  // records instead of expecting every one.
  auto [tx, rx] = broadcast_channel<Record>(256);
  std::vector<BroadcastReceiver<Record>> subscribed;
  subscribed.push_back(std::move(rx));
  for (int r = 1; r < receivers; ++r) subscribed.push_back(tx.subscribe());

  struct Tally {
    std::uint64_t taken = 0;
    std::uint64_t skipped = 0;
    bool in_order = true;
    // Atomic because the test thread polls it while a worker thread sets it.
    std::atomic<bool> closed{false};
  };
  std::vector<Tally> tallies(receivers);
  for (int r = 0; r < receivers; ++r) {
    spawn(runtime.executor(),
          [](BroadcastReceiver<Record> rx, Tally& tally) -> asio::awaitable<void> {
            std::vector<int> last(senders, -1);
            for (;;) {
              auto result = co_await rx.recv();
              if (result) {
                const Record& record = **result;
                // Records from one sender must come with rising indexes, even when records between
                // them were skipped.
                if (record.index <= last[record.sender]) tally.in_order = false;
                last[record.sender] = record.index;
                ++tally.taken;
              } else if (auto* lagged = std::get_if<Lagged>(&result.error())) {
                tally.skipped += lagged->skipped;
              } else {
                tally.closed = true;
                co_return;
              }
            }
          }(std::move(subscribed[r]), tallies[r]));
  }

  std::vector<std::thread> threads;
  threads.reserve(senders);
  for (int s = 0; s < senders; ++s) {
    // Each thread holds its own copy of tx, so the channel closes only after every thread is done
    // and tx is destroyed.
    threads.emplace_back([sender = tx, s] {
      for (int i = 0; i < per_sender; ++i) sender.send(Record{s, i});
    });
  }
  for (auto& thread : threads) thread.join();
  {
    auto gone = std::move(tx);
  }

  ASSERT_TRUE(test_support::wait_until([&] {
    for (auto& tally : tallies) {
      if (!tally.closed) return false;
    }
    return true;
  }));
  for (auto& tally : tallies) {
    EXPECT_TRUE(tally.in_order);
    // Every record is either taken or counted as skipped: 4 × 20000 = 80000.
    EXPECT_EQ(tally.taken + tally.skipped, std::uint64_t{senders} * per_sender);
  }
}

}  // namespace
}  // namespace nuvex::runtime

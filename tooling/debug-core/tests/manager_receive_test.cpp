// Receive tasks and batching: one read is one frame, batches by time and size, nothing lost.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include <nuvex/core/endpoint.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/transport/stream.hpp>

#include "channel_tasks.hpp"
#include "rx_batch.hpp"
#include "test_support.hpp"

namespace nuvex::debug_core {
namespace {

std::size_t frame_bytes(const RxBatchEvent& event) {
  std::size_t total = 0;
  for (const RxFrame& frame : event.frames) total += frame.bytes.size();
  return total;
}

TEST(RxBatch, PublishesOnlyAboveSixtyFiveThousandFiveHundredThirtyFiveBytes) {
  struct Case {
    std::vector<std::size_t> pushes;        // frame sizes
    std::vector<std::size_t> published_at;  // push index that published, in order
  };
  const std::vector<Case> cases = {
      {{8192, 8192, 8192, 8192, 8192, 8192, 8192, 8191}, {}},         // exactly 65535: waits
      {{8192, 8192, 8192, 8192, 8192, 8192, 8192, 8191, 1}, {8}},     // 65536: at once
      {{8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}, {7}},  // eighth of eight full reads
      {{65535, 0, 0}, {}},                                            // empty frames add nothing
      {{70000, 70000}, {0, 1}},
  };
  for (const Case& c : cases) {
    PendingRxBatch batch(3);
    std::vector<std::size_t> published;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const bool was_empty = batch.frames.empty();
      const auto before = batch.deadline;
      auto event = push_rx_frame(batch, "p", std::vector<std::uint8_t>(c.pushes[i], 1));
      if (event) {
        published.push_back(i);
        EXPECT_EQ(event->channel_id, 3u);
        EXPECT_GT(frame_bytes(*event), 65535u);
        EXPECT_EQ(event->frames.back().bytes.size(), c.pushes[i]);  // the push's own frame too
        EXPECT_FALSE(batch.deadline);
        EXPECT_TRUE(batch.frames.empty());
      } else {
        EXPECT_TRUE(batch.deadline);
        // Only the first frame sets the deadline; later ones never move it.
        if (!was_empty) {
          EXPECT_EQ(batch.deadline, before);
        }
      }
    }
    EXPECT_EQ(published, c.published_at);
  }
}

TEST(RxBatch, TakeEmptiesTheBatchAndGivesNothingWhenEmpty) {
  PendingRxBatch batch(1);
  EXPECT_FALSE(take_rx_batch(batch));
  push_rx_frame(batch, std::nullopt, {});
  EXPECT_EQ(batch.total, 0u);
  EXPECT_TRUE(batch.deadline);  // a frame of zero bytes arms the timer
  const auto taken = take_rx_batch(batch);
  ASSERT_HAS_VALUE(taken);
  EXPECT_EQ(taken->frames.size(), 1u);
  EXPECT_FALSE(batch.deadline);
  EXPECT_FALSE(take_rx_batch(batch));
}

// Full reads of `batch`'s buffer, each filled with its own byte, pushed and published until one
// batch is published; answers the fill bytes in order.
std::vector<std::uint8_t> publish_full_batch(PendingRxBatch& batch,
                                             const runtime::BroadcastSender<RxBatchEvent>& sender,
                                             std::uint8_t first_fill) {
  std::vector<std::uint8_t> fills;
  for (std::uint8_t fill = first_fill;; ++fill) {
    std::ranges::fill(batch.buffer, fill);
    fills.push_back(fill);
    if (auto event = push_rx_read(batch, std::nullopt, rx_read_size)) {
      publish_rx(sender, batch, std::move(event));
      return fills;
    }
  }
}

// Every frame holds exactly one read, each byte its read's fill.
void expect_fills(const RxBatchEvent& event, const std::vector<std::uint8_t>& fills) {
  ASSERT_EQ(event.frames.size(), fills.size());
  for (std::size_t i = 0; i < fills.size(); ++i) {
    EXPECT_EQ(event.frames[i].bytes, std::vector<std::uint8_t>(rx_read_size, fills[i])) << i;
  }
}

TEST(RxBatch, ReleasedEventsGiveTheirFullReadBuffersBackForLaterReads) {
  auto [sender, receiver] = runtime::broadcast_channel<RxBatchEvent>(16);
  PendingRxBatch batch(1);
  const std::vector<std::uint8_t> first_fills = publish_full_batch(batch, sender, 1);
  auto first = receiver.try_recv();
  ASSERT_HAS_VALUE(first);
  expect_fills(**first, first_fills);
  EXPECT_EQ(batch.pool->kept(), 0u);  // held by a receiver: nothing comes back yet
  first->reset();
  EXPECT_EQ(batch.pool->kept(), first_fills.size());

  // The next full reads hand their buffer over and read on into a kept one; what a later read
  // writes never shows in an earlier frame.
  const std::uint8_t* read_into = batch.buffer.data();
  const std::vector<std::uint8_t> second_fills = publish_full_batch(batch, sender, 100);
  auto second = receiver.try_recv();
  ASSERT_HAS_VALUE(second);
  expect_fills(**second, second_fills);
  EXPECT_EQ((*second)->frames.front().bytes.data(), read_into);
  EXPECT_EQ(batch.pool->kept(), 0u);

  // A short read is copied to its exact size and never kept.
  std::ranges::fill(batch.buffer, 7);
  push_rx_read(batch, std::nullopt, 5);
  auto short_read = take_rx_batch(batch);
  ASSERT_HAS_VALUE(short_read);
  EXPECT_EQ(short_read->frames.front().bytes, std::vector<std::uint8_t>(5, 7));
  EXPECT_EQ(short_read->frames.front().bytes.capacity(), 5u);
  publish_rx(sender, batch, std::move(short_read));
  second->reset();
  auto third = receiver.try_recv();
  ASSERT_HAS_VALUE(third);
  third->reset();
  EXPECT_EQ(batch.pool->kept(), second_fills.size());
}

TEST(RxBatch, ThePoolKeepsAtMostTwoBatchesAndTakesBackWhatNobodyHears) {
  auto [sender, receiver] = runtime::broadcast_channel<RxBatchEvent>(16);
  PendingRxBatch batch(1);
  for (std::uint8_t fill : {0, 10, 20}) publish_full_batch(batch, sender, fill);
  for (int i = 0; i < 3; ++i) {
    auto published = receiver.try_recv();
    ASSERT_HAS_VALUE(published) << i;
    published->reset();
  }
  EXPECT_EQ(batch.pool->kept(), RxBufferPool::kept_max);

  // Without a receiver the queue drops the event, and its buffers come back at once.
  PendingRxBatch unheard(2);
  const auto lonely = runtime::broadcast_channel<RxBatchEvent>(4).first;
  const std::vector<std::uint8_t> fills = publish_full_batch(unheard, lonely, 1);
  EXPECT_EQ(unheard.pool->kept(), fills.size());
}

using Receive = ManagerFixture;

TEST_F(Receive, ABatchWaitsFiftyMillisecondsAfterItsFirstFrame) {
  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());
  for (int round = 0; round < 3; ++round) {
    const auto written = std::chrono::steady_clock::now();
    write_all(far.get(), {1, 2, 3});
    const auto batch = rx_.next();
    const auto elapsed = std::chrono::steady_clock::now() - written;
    ASSERT_HAS_VALUE(batch);
    EXPECT_GE(elapsed, 49ms);  // never before its deadline (upper bounds are the benchmark's)
    ASSERT_EQ(batch->frames.size(), 1u);
    EXPECT_EQ(batch->frames[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(batch->frames[0].peer, std::nullopt);
    EXPECT_GT(batch->frames[0].at_ms, 1'600'000'000'000u);
  }
}

TEST_F(Receive, LargeWritesArriveAsReadsOfAtMostEightKilobytesInSizeBoundBatches) {
  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());
  const std::vector<std::uint8_t> sent = pattern(std::size_t{1024} * 1024);
  std::thread writer([&] { write_all(far.get(), sent); });
  std::vector<std::uint8_t> got;
  while (got.size() < sent.size()) {
    const auto batch = rx_.next();
    ASSERT_HAS_VALUE(batch);
    for (const RxFrame& frame : batch->frames) {
      EXPECT_LE(frame.bytes.size(), rx_read_size);
      EXPECT_FALSE(frame.bytes.empty());
      got.insert(got.end(), frame.bytes.begin(), frame.bytes.end());
    }
    // A batch above the size limit is published at the push that crossed it.
    if (frame_bytes(*batch) > 65535) {
      EXPECT_LE(frame_bytes(*batch) - batch->frames.back().bytes.size(), 65535u);
    }
  }
  writer.join();
  EXPECT_TRUE(got == sent);
}

/// Writes `total` bytes of the pattern in pieces of random size with random short pauses, so
/// that reads keep coinciding with flush timers.
void trickle(int fd, std::size_t total, bool datagrams, std::uint16_t port = 0) {
  std::mt19937 random(7);
  std::size_t done = 0;
  while (done < total) {
    const std::size_t piece = std::min<std::size_t>(total - done, 1 + random() % 700);
    const std::vector<std::uint8_t> bytes = pattern(piece, done);
    if (datagrams) {
      udp_send(fd, port, bytes);
    } else {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
    }
    done += piece;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
}

TEST_F(Receive, TheThreeBranchWaitNeverLosesARead) {
  Fd listener = tcp_listener();
  Pty pty;
  Fd udp_far = udp_socket();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  Fd tcp_far = tcp_accept(listener.get());
  open_ok(2, ChannelKind::Serial, pty.uri() + "?read_timeout=20");  // time-outs keep coming too
  open_ok(3, ChannelKind::Udp, "udp://127.0.0.1:0");
  const auto udp_port = local_port(3);

  constexpr std::size_t total = 60'000;
  std::thread tcp_writer([&] { trickle(tcp_far.get(), total, false); });
  std::thread serial_writer([&] { trickle(pty.master, total, false); });
  std::thread udp_writer([&] { trickle(udp_far.get(), total, true, udp_port); });
  std::map<ChannelId, std::vector<std::uint8_t>> got;
  while (got[1].size() < total || got[2].size() < total || got[3].size() < total) {
    const auto batch = rx_.next();
    ASSERT_HAS_VALUE(batch) << got[1].size() << " " << got[2].size() << " " << got[3].size();
    for (const RxFrame& frame : batch->frames) {
      if (batch->channel_id == 3) {
        EXPECT_EQ(frame.peer, local_text(udp_far.get()));
      }
      auto& stream = got[batch->channel_id];
      stream.insert(stream.end(), frame.bytes.begin(), frame.bytes.end());
    }
  }
  tcp_writer.join();
  serial_writer.join();
  udp_writer.join();
  for (ChannelId id : {1, 2, 3}) EXPECT_TRUE(got[id] == pattern(total)) << "channel " << id;
}

TEST_F(Receive, UdpFramesAreWholeDatagramsCutAtEightKilobytes) {
  Fd far = udp_socket();
  open_ok(1, ChannelKind::Udp, "udp://127.0.0.1:0");
  const auto port = local_port(1);
  udp_send(far.get(), port, {});
  udp_send(far.get(), port, pattern(9000));
  udp_send(far.get(), port, {5});
  std::vector<std::vector<std::uint8_t>> frames;
  while (frames.size() < 3) {
    const auto batch = rx_.next();
    ASSERT_HAS_VALUE(batch);
    for (const RxFrame& frame : batch->frames) frames.push_back(frame.bytes);
  }
  EXPECT_EQ(frames[0], std::vector<std::uint8_t>{});
  EXPECT_TRUE(frames[1] == pattern(8192));
  EXPECT_EQ(frames[2], (std::vector<std::uint8_t>{5}));
}

TEST_F(Receive, APeerThatSendsAndClosesGetsItsDataPublishedAndTheChannelClosed) {
  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  {
    Fd far = tcp_accept(listener.get());
    write_all(far.get(), {1, 2, 3, 4});
  }
  EXPECT_EQ(received_bytes(1, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
  EXPECT_EQ(next_state(1), ChannelState::closed());
}

// Cancelled with a batch pending (a TCP client channel's close, a server client's disconnect),
// a connection's reader still publishes what it has read, and ends.
// A closed channel publishes nothing more; a server client that is dropped or closed still
// shows what it sent before.
TEST_F(Receive, ACancelledStreamReaderDropsOrPublishesWhatItHasReadAsItIsTold) {
  for (const PendingOnCancel on_cancel : {PendingOnCancel::drop, PendingOnCancel::publish}) {
    SCOPED_TRACE(on_cancel == PendingOnCancel::drop ? "drop" : "publish");
    Fd listener = tcp_listener();
    const auto endpoint =
        core::parse_endpoint(fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
    ASSERT_TRUE(endpoint);
    auto connection =
        run(transport::connect(*endpoint, runtime_.executor(), runtime_.blocking_executor()));
    ASSERT_TRUE(connection) << connection.error().to_string();
    Fd far = tcp_accept(listener.get());
    const EventQueues queues = EventQueues::create();
    QueueReader<RxBatchEvent> rx(queues.rx_events.subscribe());
    const runtime::CancellationToken token;
    const std::optional<std::string> peer = "the peer";
    auto reading = start(receive_stream(7, connection->reader, peer, token, queues, on_cancel));

    write_all(far.get(), {1, 2, 3});
    // Read once the counters show it; its batch would wait 50 ms before being published.
    ASSERT_TRUE(
        test_support::wait_until([&] { return connection->stats()->rx_bytes.load() == 3; }));
    token.cancel();
    EXPECT_FALSE(finish(reading)) << "cancelled: no error";
    if (on_cancel == PendingOnCancel::drop) {
      std::this_thread::sleep_for(test_support::quiet_window);
      EXPECT_TRUE(rx.drain().empty());
      continue;
    }
    const auto batch = rx.next();
    ASSERT_HAS_VALUE(batch);
    EXPECT_EQ(batch->channel_id, 7u);
    ASSERT_EQ(batch->frames.size(), 1u);
    EXPECT_EQ(batch->frames[0].peer, peer);
    EXPECT_EQ(batch->frames[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

// A receiver that stops taking received data keeps at most the bytes its host chose (the
// window chooses a smaller backlog than the headless host): the oldest batches go, and it is
// told so.
TEST(ReceivedDataQueue, HoldsNoMoreBytesForALaggingReceiverThanItsHostChose) {
  constexpr std::size_t batch_bytes = std::size_t{64} * 1024;
  for (const std::size_t bound : {default_rx_ring_bytes, std::size_t{1} << 20}) {
    SCOPED_TRACE(bound);
    const EventQueues queues = EventQueues::create(bound);
    auto stalled = queues.rx_events.subscribe();
    const std::size_t sent = 2 * bound / batch_bytes;
    for (std::size_t i = 0; i < sent; ++i) {
      queues.rx_events.send(
          RxBatchEvent{1, {RxFrame{i, std::nullopt, std::vector<std::uint8_t>(batch_bytes)}}});
    }
    auto first = stalled.try_recv();
    ASSERT_FALSE(first);
    ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first.error()));
    std::size_t held = 0;
    std::size_t held_bytes = 0;
    while (auto next = stalled.try_recv()) {
      ++held;
      held_bytes += (*next)->frames.at(0).bytes.size();
    }
    EXPECT_EQ(std::get<runtime::Lagged>(first.error()).skipped + held, sent);
    EXPECT_LE(held_bytes, bound);
    EXPECT_GE(held_bytes, bound / 2) << "a bound far below the one asked for";
  }
}

TEST_F(Receive, ReadTimeoutsOnAnIdleChannelPublishNothingAndEndNothing) {
  Fd listener = tcp_listener();
  Pty pty;
  open_ok(1, ChannelKind::TcpClient,
          fmt::format("tcp://127.0.0.1:{}?read_timeout=10", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());
  open_ok(2, ChannelKind::Serial, pty.uri() + "?read_timeout=10");
  states_.drain();
  std::this_thread::sleep_for(test_support::quiet_window);  // many time-outs pass
  EXPECT_TRUE(rx_.drain().empty());
  EXPECT_TRUE(states_.drain().empty());
  write_all(far.get(), {1});
  EXPECT_EQ(received_bytes(1, 1), (std::vector<std::uint8_t>{1}));
  write_all(pty.master, {2});
  EXPECT_EQ(received_bytes(2, 1), (std::vector<std::uint8_t>{2}));
  // The serial read releases the port between attempts, so writes get through.
  EXPECT_EQ(send(2, {3}), "ok");
  EXPECT_EQ(read_exactly(pty.master, 1), (std::vector<std::uint8_t>{3}));
}

}  // namespace
}  // namespace nuvex::debug_core

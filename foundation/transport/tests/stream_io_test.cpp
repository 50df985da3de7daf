// Reads, writes and shutdown of TCP connections: counters, end of stream, time-outs, writers
// that must not interleave, and a shutdown that frees a stalled write.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <atomic>
#include <nuvex/runtime/wait_ready.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <string>
#include <vector>

#include "stream_test_support.hpp"

namespace nuvex::transport {
namespace {

using core::CoreErrorKind;

// The span borrows the string's storage without copying, so the string must outlive the write; a
// temporary passed inside the same full expression as loop.run lasts until run returns.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Reads until `size` bytes have arrived (or the stream ends) through the transport.
asio::awaitable<std::string> read_exactly(TcpReader& reader, std::size_t size) {
  // Any failed read, whether end of stream, time-out or cancellation, ends the loop and returns
  // what arrived so far, so callers compare the text or its length.
  std::string got;
  std::vector<std::uint8_t> buffer(8192);
  while (got.size() < size) {
    auto n = co_await stream_read(reader, buffer);
    if (!n) break;
    // Each read may fill the whole 8192-byte buffer, so the result can run past size when more
    // data is waiting.
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return got;
}

/// Keeps writing `chunk` until the write fails or times out; returns that error.
asio::awaitable<core::CoreError> write_until_failure(TcpWriter& writer, std::string chunk) {
  // Only an error leaves this loop: a write time-out, or a shutdown when no time-out is set.
  for (;;) {
    auto written = co_await stream_write(writer, bytes_of(chunk));
    if (!written) co_return written.error();
  }
}

// Two writes count as two tx packets. The receiver is only held to at least one rx packet because
// TCP may deliver both writes in one read.
TEST(StreamIo, BytesArriveAndAreCounted) {
  Loop loop;
  ConnectedPair pair = connected_pair(loop);
  TcpConnection& server = pair.server.connection;

  ASSERT_TRUE(loop.run(stream_write(*pair.client.writer, bytes_of("hello"))));
  ASSERT_TRUE(loop.run(stream_write(*pair.client.writer, bytes_of(" world"))));
  EXPECT_EQ(loop.run(read_exactly(server.reader, 11)), "hello world");

  const TransportStats& tx = *pair.client.stats();
  EXPECT_EQ(tx.tx_bytes, 11u);
  EXPECT_EQ(tx.tx_packets, 2u);
  EXPECT_EQ(tx.errors, 0u);
  const TransportStats& rx = *server.stats();
  EXPECT_EQ(rx.rx_bytes, 11u);
  EXPECT_GE(rx.rx_packets, 1u);
  EXPECT_EQ(rx.errors, 0u);
  // Both ends agree on who is who.
  EXPECT_EQ(server.peer_addr(), pair.client.local_addr());
  EXPECT_EQ(server.local_addr(), pair.client.peer_addr());
}

// Each pass uses a fresh pair. End of stream counts as one error on the reading side, unlike the
// time-outs tested below.
TEST(StreamIo, EndOfStreamIsConnectionClosedNamingThePeer) {
  Loop loop;
  // Both ways of ending the sending side: an explicit shutdown and dropping the writer.
  for (bool drop_writer : {false, true}) {
    ConnectedPair pair = connected_pair(loop);
    // Captured first, because the expected error text names the client's own address as the peer.
    const std::string client_address = socket_address_text(pair.client.local_addr());
    if (drop_writer) {
      pair.client.writer.reset();
    } else {
      ASSERT_TRUE(pair.client.writer->shutdown());
    }
    std::vector<std::uint8_t> buffer(8192);
    auto read = loop.run(stream_read(pair.server.connection.reader, buffer));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CoreErrorKind::ConnectionClosed);
    EXPECT_EQ(read.error().to_string(),
              fmt::format("connection closed: peer {} closed connection", client_address));
    EXPECT_EQ(pair.server.connection.stats()->errors, 1u) << "drop_writer=" << drop_writer;
  }
}

TEST(StreamIo, ReadTimeOutCountsNoErrorAndWaitingDataWins) {
  Loop loop;
  ConnectedPair pair = connected_pair(loop, "?read_timeout=50");
  std::vector<std::uint8_t> buffer(8192);
  auto idle = loop.run(stream_read(pair.client.reader, buffer));
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().to_string(), "operation timeout after 50ms");
  // A read time-out leaves the error counter at zero.
  EXPECT_EQ(pair.client.stats()->errors, 0u);

  // With a zero time-out, data already waiting is still returned.
  ConnectedPair zero = connected_pair(loop, "?read_timeout=0");
  ASSERT_TRUE(loop.run(stream_write(*zero.server.connection.writer, bytes_of("x"))));
  std::optional<std::size_t> got;
  // With a zero time-out, a read made before the byte has crossed fails at once, so this retries
  // up to 1000 times and insists every miss is a time-out and nothing else.
  for (int attempt = 0; attempt < 1000 && !got; ++attempt) {  // until the byte has crossed
    auto read = loop.run(stream_read(zero.client.reader, buffer));
    if (read)
      got = *read;
    else
      ASSERT_EQ(read.error().kind(), CoreErrorKind::OperationTimeout);
  }
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(zero.client.stats()->errors, 0u);
}

TEST(StreamIo, WriteTimeOutWhenThePeerStopsReading) {
  Loop loop;
  // The small buffers fill quickly against the 1 MiB chunk because the server never reads. The
  // write then stalls and hits the 200 ms limit, which is not counted as an error.
  ConnectedPair pair =
      connected_pair(loop, "?write_timeout=200&send_buffer=16384&recv_buffer=16384");
  core::CoreError error =
      loop.run(write_until_failure(*pair.client.writer, std::string(1 << 20, 'w')));
  EXPECT_EQ(error.to_string(), "operation timeout after 200ms");
  EXPECT_EQ(pair.client.stats()->errors, 0u);
}

TEST(StreamIo, ConcurrentWritersNeverInterleave) {
  Loop loop;
  ConnectedPair pair = connected_pair(loop, "?send_buffer=16384&recv_buffer=16384");
  // Each 256 KiB write stays suspended partway, so the two writers overlap in time. Without
  // serialisation, one writer's bytes would land inside the other's block.
  constexpr std::size_t block =
      std::size_t{256} * 1024;  // far larger than the buffers: writes wait midway
  constexpr std::size_t blocks_per_writer = 8;
  auto writer = [&pair](char fill) -> asio::awaitable<bool> {
    const std::string payload(block, fill);
    for (std::size_t i = 0; i < blocks_per_writer; ++i) {
      if (!co_await stream_write(*pair.client.writer, bytes_of(payload))) co_return false;
    }
    co_return true;
  };
  auto a = loop.start(writer('a'));
  auto b = loop.start(writer('b'));
  const std::string received =
      loop.run(read_exactly(pair.server.connection.reader, 2 * blocks_per_writer * block));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_EQ(received.size(), 2 * blocks_per_writer * block);
  // Every write is exactly one block, so whole writes begin at multiples of block, and each such
  // slice must hold one fill character.
  for (std::size_t start = 0; start < received.size(); start += block) {
    const auto first = received.begin() + static_cast<std::ptrdiff_t>(start);
    ASSERT_TRUE(std::all_of(first, first + block, [&](char c) { return c == *first; }))
        << "block at " << start << " mixes two writes";
  }
  // Sixteen packets means one per stream_write call, however many partial sends each write needed.
  EXPECT_EQ(pair.client.stats()->tx_packets, 2u * blocks_per_writer);
}

TEST(StreamIo, ShutdownEndsAStalledWritePromptly) {
  Loop loop;
  ConnectedPair pair = connected_pair(loop, "?send_buffer=16384&recv_buffer=16384");
  // No write time-out: without the shutdown this write would wait for ever.
  auto stalled = loop.start(write_until_failure(*pair.client.writer, std::string(1 << 20, 's')));
  std::this_thread::sleep_for(test_support::quiet_window);
  // Confirms the write is truly stuck before the shutdown, so its ending afterwards is caused by
  // the shutdown.
  ASSERT_NE(stalled.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Called without any lock from another thread than the writer's, as close does.
  ASSERT_TRUE(pair.client.writer->shutdown());
  ASSERT_TRUE(finishes_within(stalled));
  const core::CoreError error = stalled.get();
  EXPECT_EQ(error.kind(), CoreErrorKind::Io) << error.to_string();
  // Unlike a write time-out, a write ended by shutdown counts as an error.
  EXPECT_EQ(pair.client.stats()->errors, 1u);
}

TEST(StreamIo, AbandonedReadConsumesNothing) {
  Loop loop;
  ConnectedPair pair = connected_pair(loop);
  TcpReader& reader = pair.client.reader;
  std::vector<std::uint8_t> buffer(8192);

  // A read that loses a race against a timer inside a parallel group gives up cleanly.
  auto race = [&]() -> asio::awaitable<std::optional<Expected<std::size_t, core::CoreError>>> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<Expected<std::size_t, core::CoreError>> result;
    auto read = [&]() -> asio::awaitable<void> {
      result.emplace(co_await stream_read(reader, buffer));
    };
    asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    // wait_for_one finishes the group when the 50 ms timer fires and cancels the read. The read
    // coroutine still records its Cancelled result before the group returns.
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, read(), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return result;
  };
  auto lost = loop.run(race());
  // A value here shows the read completed with an error rather than vanishing without storing one.
  ASSERT_HAS_VALUE(lost);
  ASSERT_FALSE(*lost);
  EXPECT_EQ(lost->error().kind(), CoreErrorKind::Cancelled);

  // All five bytes arrive on the next read, so the cancelled read took nothing from the socket.
  ASSERT_TRUE(loop.run(stream_write(*pair.server.connection.writer, bytes_of("after"))));
  EXPECT_EQ(loop.run(read_exactly(reader, 5)), "after");
  EXPECT_EQ(pair.client.stats()->errors, 0u);

  // Readiness through the runtime's several-branch wait, then a read that does not wait.
  EXPECT_FALSE(stream_try_read(reader, buffer).value().has_value());
  ASSERT_TRUE(loop.run(stream_write(*pair.server.connection.writer, bytes_of("ready"))));
  runtime::BranchPicker picker;
  auto readable = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The deadline branch has no deadline, so only readability can end the wait. The expected 1 is
    // the readable branch's position, counting from zero.
    co_return co_await runtime::wait_ready(picker, runtime::DeadlineBranch(timer, std::nullopt),
                                           runtime::ReadableBranch<TcpReader>(reader));
  };
  EXPECT_EQ(loop.run(readable()), 1u);
  // After readiness the try-read returns the waiting bytes without suspending.
  auto got = stream_try_read(reader, buffer);
  ASSERT_TRUE(got);
  const std::optional<std::size_t> size = *got;
  ASSERT_HAS_VALUE(size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *size), "ready");
}

}  // namespace
}  // namespace nuvex::transport

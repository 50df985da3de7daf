// The accept loop of a TCP server: client ids, the connection limit, and which failures drop one
// connection, pause, or end the listener.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <nuvex/log/log.hpp>
#include <string>

#include "stream_test_support.hpp"

namespace nuvex::transport {
namespace {

using core::CoreErrorKind;
using test_support::Fd;
using test_support::port_of;
using test_support::tcp_connect;

TcpServerListener listening(Loop& loop, const std::string& query = "") {
  auto listener = listen(endpoint("tcp://127.0.0.1:0" + query), loop.executor());
  if (!listener) {
    ADD_FAILURE() << listener.error().to_string();
    std::abort();
  }
  return std::move(*listener);
}

bool logged(const log::testing::CapturedLog& log, const std::string& part) {
  const auto lines = log.lines();
  return std::ranges::any_of(
      lines, [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(StreamAccept, LimitHoldsTheNextClientUntilTheFirstLeaves) {
  Loop loop;
  TcpServerListener listener = listening(loop, "?max_connections=1");
  const std::uint16_t port = listener.local_endpoint().port();

  const Fd first_fd = tcp_connect(port);
  auto first = loop.run(listener.accept());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->id, 1u);
  EXPECT_TRUE(first->permit.has_value());

  // The second connect completes in the system's backlog, but is not taken while the first
  // client holds the only permit.
  const Fd second_fd = tcp_connect(port);
  auto second = loop.start(listener.accept());
  EXPECT_EQ(second.wait_for(test_support::quiet_window), std::future_status::timeout);

  // The permit returns once every holder of the first connection has let go.
  first.value().permit.reset();
  EXPECT_EQ(second.wait_for(test_support::quiet_window), std::future_status::timeout);
  first.value().connection.writer.reset();
  {
    TcpConnection gone = std::move(first.value().connection);
  }

  ASSERT_TRUE(finishes_within(second));
  auto accepted = second.get();
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->id, 2u);
  EXPECT_EQ(accepted->connection.peer_addr().port(), port_of(second_fd.get()));
}

TEST(StreamAccept, EarlyResetDropsOnlyThatConnection) {
  Loop loop;
  log::testing::CapturedLog log("warn");
  TcpServerListener listener = listening(loop);
  const std::uint16_t port = listener.local_endpoint().port();

  // Connects and resets at once (linger 0), before the server has looked at it.
  Fd reset_fd = tcp_connect(port);
  const linger abort_close{1, 0};
  ::setsockopt(reset_fd.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  reset_fd.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const Fd good_fd = tcp_connect(port);
  auto accepted = loop.run(listener.accept());
  bool handed_over = false;
  if (accepted && accepted->connection.peer_addr().port() != port_of(good_fd.get())) {
    // The system handed over the reset connection intact; the next accept gets the good one.
    handed_over = true;
    accepted = loop.run(listener.accept());
  }
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->connection.peer_addr().port(), port_of(good_fd.get()));
  EXPECT_TRUE(handed_over ||
              logged(log,
                     " WARN nuvex_transport::stream: incoming TCP connection dropped "
                     "error=I/O error: Transport endpoint is not connected (os error 107)"));
}

TEST(StreamAccept, OutOfDescriptorsPausesAndRetries) {
#if defined(NUVEX_SANITIZED)
  // The sanitizer runtimes open descriptors of their own while checking, and fail without them.
  GTEST_SKIP() << "needs a process without sanitizer runtimes";
#endif
  Loop loop;
  log::testing::CapturedLog log("warn");
  TcpServerListener listener = listening(loop);
  const Fd client_fd = tcp_connect(listener.local_endpoint().port());

  // Lower the descriptor limit to the lowest free descriptor: every new one now fails.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int lowest_free = -1;
  {
    const Fd probe(::dup(0));  // takes the lowest free descriptor and gives it back
    lowest_free = probe.get();
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  auto accepted = loop.start(listener.accept());
  test_support::wait_until([&] { return logged(log, "retrying in 100ms"); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(logged(log,
                     " WARN nuvex_transport::stream: TCP accept failed, retrying in 100ms "
                     "error=I/O error: Too many open files (os error 24)"));

  ASSERT_TRUE(finishes_within(accepted));
  auto client = accepted.get();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->connection.peer_addr().port(), port_of(client_fd.get()));
}

TEST(StreamAccept, FailureOfTheListeningSocketEndsAccept) {
  Loop loop;
  TcpServerListener listener = listening(loop);
  auto accepted = loop.start(listener.accept());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Shutting a listening socket down makes every further accept fail.
  ASSERT_EQ(::shutdown(listener.native_handle(), SHUT_RDWR), 0);
  ASSERT_TRUE(finishes_within(accepted));
  auto result = accepted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreErrorKind::Io) << result.error().to_string();
}

TEST(StreamAccept, CancelledAcceptLosesNoClient) {
  Loop loop;
  TcpServerListener listener = listening(loop, "?max_connections=1");
  auto cancelled = [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    std::string outcome = "not finished";
    auto accept = [&]() -> asio::awaitable<void> {
      auto result = co_await listener.accept();
      outcome = result ? "accepted" : result.error().to_string();
    };
    asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, accept(), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return outcome;
  };
  EXPECT_EQ(loop.run(cancelled()), "operation cancelled: tcp accept");

  // The cancelled accept gave its permit back; ids go on from 1.
  const Fd client_fd = tcp_connect(listener.local_endpoint().port());
  auto accepted = loop.run(listener.accept());
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_EQ(accepted->id, 1u);
}

}  // namespace
}  // namespace nuvex::transport

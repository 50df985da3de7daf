// Opening TCP channels: the exact failure texts, bound addresses, options on the socket and
// close-on-exec descriptors.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <nuvex/log/log.hpp>
#include <nuvex/test_support/loopback_peers.hpp>
#include <nuvex/test_support/sockets.hpp>
#include <string>
#include <vector>

#include "stream_test_support.hpp"

namespace nuvex::transport {
namespace {

using test_support::Fd;
using test_support::int_option;
using test_support::port_of;

std::string connect_error(Loop& loop, const std::string& uri) {
  auto result = loop.run(connect(endpoint(uri), loop.executor(), loop.blocking()));
  if (result) return "connected";
  return result.error().to_string();
}

std::string listen_error(Loop& loop, const std::string& uri) {
  auto result = listen(endpoint(uri), loop.executor());
  if (result) return "listening";
  return result.error().to_string();
}

TEST(StreamOpen, FailuresCarryTheirExactTexts) {
  Loop loop;
  const Fd closed = test_support::tcp_bound();
  auto taken = listen(endpoint("tcp://127.0.0.1:0"), loop.executor());
  ASSERT_TRUE(taken);
  const std::uint16_t busy = taken->local_endpoint().port();

  struct Case {
    const char* what;
    bool server;
    std::string uri;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"closed port", false, fmt::format("tcp://127.0.0.1:{}", port_of(closed.get())),
       "connection refused: Connection refused (os error 111)"},
      {"name that never resolves", false, "tcp://nothing.here.invalid:80",
       "connection refused: DNS lookup for nothing.here.invalid:80 failed: Name or service not "
       "known"},
      {"host name as a server", true, "tcp://localhost:502",
       "invalid endpoint URI: cannot parse IP: localhost"},
      {"port in use", true, fmt::format("tcp://127.0.0.1:{}", busy),
       fmt::format("I/O error: failed to bind TCP listener 127.0.0.1:{}: Address already in use "
                   "(os error 98)",
                   busy)},
      {"client on a datagram URI", false, "udp://127.0.0.1:9",
       "unsupported protocol: udp is not a byte-stream endpoint"},
      {"server on a datagram URI", true, "udp://127.0.0.1:9",
       "unsupported protocol: udp does not support stream listen/accept"},
      {"options are checked before the protocol", false, "udp://127.0.0.1:9?connect_timeout=0",
       "invalid configuration: TCP connect timeout must be non-zero"},
      {"unreadable option", true, "tcp://127.0.0.1:0?nodelay=on",
       "invalid request: parameter 'nodelay' must be true/false, got 'on'"},
  };
  for (const Case& c : cases) {
    const std::string got = c.server ? listen_error(loop, c.uri) : connect_error(loop, c.uri);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(StreamOpen, ConnectTimesOutAgainstAFullBacklog) {
  Loop loop;
  // A listener that never accepts: once its queue is full the system drops further SYNs.
  const Fd full = test_support::tcp_listener(0);
  const std::uint16_t port = port_of(full.get());
  std::vector<Fd> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so that a connect the full queue drops does not wait here.
    Fd& fd = fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = test_support::loopback_address(port);
    // Either queued already or still under way; anything else leaves the queue short.
    const int started =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(started == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  EXPECT_EQ(connect_error(loop, fmt::format("tcp://127.0.0.1:{}?connect_timeout=300", port)),
            "connection refused: connection timeout after 300ms");
}

TEST(StreamOpen, ConnectCancelledDuringTheLookupReturnsCancelled) {
  Loop loop;
  // The blocking pool's only thread is held, so the lookup waits there while the open is
  // cancelled, and finishes afterwards.
  std::promise<void> release;
  asio::post(loop.blocking(), [held = release.get_future().share()] { held.wait(); });

  const auto strand = asio::make_strand(loop.executor());
  asio::cancellation_signal cancel;
  auto open = [&]() -> asio::awaitable<std::string> {
    auto result = co_await connect(endpoint("tcp://localhost:9"), loop.executor(), loop.blocking());
    co_return result ? "connected" : result.error().to_string();
  };
  auto outcome =
      asio::co_spawn(strand, open(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();

  ASSERT_TRUE(finishes_within(outcome));
  // Neither an exception nor "connection refused": the open was cancelled.
  EXPECT_EQ(outcome.get(), "operation cancelled: tcp connect");
}

TEST(StreamOpen, ListenerReportsItsBoundAddress) {
  Loop loop;
  struct Case {
    std::string uri;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"tcp://127.0.0.1:0", "127.0.0.1:"},
                                         {"tcp://:0", "0.0.0.0:"},
                                         {"tcp://[::1]:0", "[::1]:"}}) {
    auto listener = listen(endpoint(c.uri), loop.executor());
    ASSERT_TRUE(listener) << c.uri << ": " << listener.error().to_string();
    const std::uint16_t port = listener->local_endpoint().port();
    EXPECT_NE(port, 0) << c.uri;
    EXPECT_EQ(listener->bound_address(), c.prefix + std::to_string(port)) << c.uri;
  }
}

TEST(StreamOpen, EverySocketIsCloseOnExec) {
  Loop loop;
  ConnectedPair pair = connected_pair(loop);
  for (int fd : {pair.listener.native_handle(), pair.client.reader.native_handle(),
                 pair.server.connection.reader.native_handle()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}

TEST(StreamOpen, OptionsAreAppliedToBothEnds) {
  Loop loop;
  {
    // Defaults: no-delay on, keepalive on with a 60 s interval.
    ConnectedPair pair = connected_pair(loop);
    for (int fd :
         {pair.client.reader.native_handle(), pair.server.connection.reader.native_handle()}) {
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 60);
    }
  }
  {
    // keepalive=false touches nothing, so SO_KEEPALIVE keeps the system default (off).
    // Buffer sizes are set; a size beyond int is clamped, not truncated to a small value.
    ConnectedPair pair = connected_pair(
        loop, "?nodelay=false&keepalive=false&send_buffer=49152&recv_buffer=4294971392");
    for (int fd :
         {pair.client.reader.native_handle(), pair.server.connection.reader.native_handle()}) {
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
      EXPECT_GE(int_option(fd, SOL_SOCKET, SO_SNDBUF), 49152);
      // 4294971392 truncated to int would be 4096.
      EXPECT_GT(int_option(fd, SOL_SOCKET, SO_RCVBUF), 65536);
    }
  }
}

TEST(StreamOpen, NoDelayFailureFailsOtherOptionFailuresOnlyWarn) {
  Loop loop;
  log::testing::CapturedLog log("warn");
  {
    // No-delay is required: on a socket that has no such option the open fails.
    asio::ip::tcp::socket not_tcp(loop.executor());
    not_tcp.assign(asio::ip::tcp::v4(), ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto result = apply_tcp_options(not_tcp, core::TcpOptions{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "invalid configuration: failed to set nodelay: Protocol not available (os error 92)");
  }
  {
    // Keepalive is best effort: an idle time the system refuses is logged and the socket used.
    const Fd peer = test_support::tcp_listener(4);
    asio::ip::tcp::socket socket(loop.executor());
    socket.connect({asio::ip::address_v4::loopback(), port_of(peer.get())});
    core::TcpOptions options;
    options.keepalive_time = std::chrono::hours(24 * 365);
    EXPECT_TRUE(apply_tcp_options(socket, options));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{" WARN nuvex_transport::stream: failed to set TCP "
                                       "keepalive error=Invalid argument (os error 22)"});
  }
}

TEST(StreamOpen, SocketAddressTextHasTheUsualForm) {
  using asio::ip::make_address;
  EXPECT_EQ(socket_address_text({make_address("10.1.2.3"), 80}), "10.1.2.3:80");
  EXPECT_EQ(socket_address_text({make_address("::1"), 8080}), "[::1]:8080");
  asio::ip::address_v6 scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(3);
  EXPECT_EQ(socket_address_text({scoped, 7}), "[fe80::1%3]:7");
}

}  // namespace
}  // namespace nuvex::transport

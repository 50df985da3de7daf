// UDP transport on real loopback sockets: bind, options, groups, send, receive, concurrency.

#include <nuvex/transport/datagram.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/io_error.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/wait_ready.hpp>
#include <nuvex/test_support/assert_has_value.hpp>
#include <nuvex/test_support/fd.hpp>
#include <nuvex/test_support/run.hpp>
#include <nuvex/test_support/sockets.hpp>
#include <nuvex/test_support/waits.hpp>

namespace nuvex::transport {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using core::CoreError;
using core::CoreErrorKind;
using core::IoError;
using core::UdpOptions;

using Bytes = std::vector<std::uint8_t>;
using test_support::Fd;
using test_support::int_option;

// Byte i is seed + 7*i truncated to 8 bits; with seed 3 that gives 3, 10, 17 and so on. Different
// seeds make otherwise equal-sized datagrams distinguishable.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Builds the exact text the transport reports for an OS error code, so tests can compare whole
// error strings instead of only kinds.
std::string os_text(int errno_value) {
  return CoreError::io(IoError::from_errno(errno_value)).to_string();
}

// A plain blocking socket on the other side of the wire; receives time out after the shared
// patience so a missing datagram fails the test instead of hanging it.
class PlainSocket {
 public:
  explicit PlainSocket(const udp::endpoint& bind_to)
      : fd_(::socket(bind_to.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_.get(), 0) << std::strerror(errno);
    // SO_RCVTIMEO is set to whole seconds of the shared patience, so recvfrom returns a negative
    // count instead of blocking forever.
    timeval timeout{test_support::patience.count(), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(::bind(fd_.get(), bind_to.data(), static_cast<socklen_t>(bind_to.size())), 0)
        << std::strerror(errno);
  }

  udp::endpoint address() const {
    udp::endpoint address;
    // getsockname fills at most the endpoint's capacity and writes back the real length. The
    // resize then shrinks the endpoint to the IPv4 or IPv6 size, so it compares equal to the
    // transport's addresses.
    auto length = static_cast<socklen_t>(address.capacity());
    ::getsockname(fd_.get(), address.data(), &length);
    address.resize(length);
    return address;
  }

  void send(const Bytes& bytes, const udp::endpoint& to) const {
    // A short or failed send fails the test. The ASSERT returns only from this void member, not
    // from the calling test.
    ASSERT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, to.data(),
                       static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }

  // One datagram (up to 64 KiB) with its sender; an empty optional on time-out.
  std::optional<std::pair<Bytes, udp::endpoint>> receive() const {
    // 65536 bytes exceed the largest UDP payload, so no datagram is cut on this side.
    Bytes buffer(65536);
    udp::endpoint from;
    auto length = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, from.data(), &length);
    // A time-out or any other error gives the empty optional.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    from.resize(length);
    return std::pair{buffer, from};
  }

 private:
  Fd fd_;
};

// Port 0 lets the system pick a free port at bind.
const udp::endpoint loopback_v4{asio::ip::make_address_v4("127.0.0.1"), 0};
const udp::endpoint loopback_v6{asio::ip::make_address_v6("::1"), 0};

// Whether this machine can bind an IPv6 loopback socket.
bool have_ipv6_loopback() {
  // Both creating and binding are tried, so a system that has IPv6 sockets but no usable ::1 also
  // counts as lacking IPv6 loopback.
  const Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd.get() >= 0 &&
         ::bind(fd.get(), loopback_v6.data(), static_cast<socklen_t>(loopback_v6.size())) == 0;
}

class DatagramTest : public ::testing::Test {
 protected:
  // Runs a coroutine on a strand of its own and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run(runtime_.executor(), std::move(task));
  }

  Expected<std::shared_ptr<UdpTransport>, CoreError> open(const std::string& uri,
                                                          UdpOptions options = {}) {
    auto endpoint = core::parse_endpoint(uri);
    EXPECT_TRUE(endpoint.has_value()) << uri;
    // A bad URI fails the test but still returns its parse error, so the caller continues with a
    // failed Expected.
    if (!endpoint) return nuvex::unexpected(endpoint.error());
    return run(
        UdpTransport::bind(*endpoint, options, runtime_.executor(), runtime_.blocking_executor()));
  }

  std::shared_ptr<UdpTransport> open_ok(const std::string& uri, UdpOptions options = {}) {
    auto transport = open(uri, options);
    EXPECT_TRUE(transport.has_value()) << uri << ": " << transport.error().to_string();
    // A failed open yields nullptr, which is why callers follow with ASSERT_TRUE(transport).
    return transport ? *transport : nullptr;
  }

  udp::endpoint address_of(const UdpTransport& transport) {
    auto local = transport.local_addr();
    EXPECT_TRUE(local.has_value());
    return local ? *local : udp::endpoint{};
  }

  runtime::Runtime runtime_{2, 1};
};

TEST_F(DatagramTest, EphemeralPortEchoesDatagramsOfEverySizeAndCountsThem) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  const udp::endpoint local = address_of(*transport);
  EXPECT_EQ(local.address(), loopback_v4.address());
  // Port 0 was replaced by the port the system assigned.
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(udp_address_text(local), fmt::format("127.0.0.1:{}", local.port()));

  PlainSocket peer(loopback_v4);
  // The sizes cover an empty datagram, a single byte and one larger than a default 8 KiB buffer.
  const std::vector<std::size_t> sizes{0, 1, 9000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each round different content.
    const Bytes sent = pattern(size, static_cast<std::uint8_t>(size));
    peer.send(sent, local);

    Bytes buffer(65536);
    auto datagram = run(transport->recv_from(buffer));
    ASSERT_TRUE(datagram.has_value()) << datagram.error().to_string();
    EXPECT_EQ(datagram->source, peer.address());
    ASSERT_EQ(datagram->size, size);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));

    auto echoed =
        run(transport->send_to(std::span(buffer).first(datagram->size), datagram->source));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().to_string();
    EXPECT_EQ(*echoed, size);
    auto back = peer.receive();
    ASSERT_HAS_VALUE(back);
    EXPECT_EQ(back->first, sent);
    // The echo's sender must be the transport's own bound address.
    EXPECT_EQ(back->second, local);
  }

  const auto& stats = *transport->stats();
  EXPECT_EQ(stats.rx_packets, sizes.size());  // the empty datagram counts as a packet
  EXPECT_EQ(stats.tx_packets, sizes.size());
  // 0 + 1 + 9000 = 9001 bytes in each direction.
  EXPECT_EQ(stats.rx_bytes, 9001u);
  EXPECT_EQ(stats.tx_bytes, 9001u);
  EXPECT_EQ(stats.errors, 0u);
}

TEST_F(DatagramTest, DatagramLargerThanTheBufferIsCutAndItsRestIsLost) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  PlainSocket peer(loopback_v4);
  // Sending a second, small datagram right after shows that the cut part of the first does not
  // carry over into the next receive.
  const Bytes big = pattern(9000);
  peer.send(big, address_of(*transport));
  peer.send(pattern(3, 99), address_of(*transport));

  Bytes buffer(8192);
  auto first = run(transport->recv_from(buffer));
  ASSERT_TRUE(first.has_value());
  // The size reports only the bytes stored, 8192, not the datagram's 9000.
  EXPECT_EQ(first->size, 8192u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), big.begin()));

  // The next receive gets the next datagram, not the 808 bytes cut from the first.
  auto second = run(transport->recv_from(buffer));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(second->size)),
            pattern(3, 99));
  // Only stored bytes count toward rx_bytes: 8192 from the first datagram plus 3 from the second.
  EXPECT_EQ(transport->stats()->rx_bytes, 8192u + 3u);
}

TEST_F(DatagramTest, ReceiveTimeOutFailsAndCountsAnErrorButWaitingDataIsStillTaken) {
  UdpOptions options;
  options.read_timeout = 50ms;
  auto transport = open_ok("udp://127.0.0.1:0", options);
  ASSERT_TRUE(transport);

  Bytes buffer(64);
  // Two rounds show that each time-out adds one to errors and keeps the same message.
  for (int round = 1; round <= 2; ++round) {
    auto result = run(transport->recv_from(buffer));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreErrorKind::OperationTimeout);
    EXPECT_EQ(result.error().to_string(), "operation timeout after 50ms");
    EXPECT_EQ(transport->stats()->errors, static_cast<std::uint64_t>(round));
  }

  // The socket stays usable after a time-out.
  PlainSocket peer(loopback_v4);
  peer.send(pattern(5), address_of(*transport));
  // The 100ms pause is twice the 50ms time-out, so the datagram is already queued before the
  // receive starts.
  std::this_thread::sleep_for(100ms);  // let it arrive; the receive must still take it
  auto result = run(transport->recv_from(buffer));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->size, 5u);
  // The successful receive leaves the error count at the two time-outs.
  EXPECT_EQ(transport->stats()->errors, 2u);
}

// A zero time-out would make every idle receive fail at once and the receive task spin:
// it means "no time-out" instead.
TEST_F(DatagramTest, ZeroReadTimeOutWaitsForData) {
  UdpOptions options;
  options.read_timeout = 0ms;
  auto transport = open_ok("udp://127.0.0.1:0", options);
  ASSERT_TRUE(transport);
  // The zero given at bind is reported back as no time-out at all.
  EXPECT_FALSE(transport->read_timeout().has_value());

  PlainSocket peer(loopback_v4);
  const udp::endpoint target = address_of(*transport);
  // The sender fires 200ms later, once the receive is already waiting. A literal zero time-out
  // would make the receive fail first.
  std::thread late_sender([&] {
    std::this_thread::sleep_for(200ms);
    peer.send(pattern(4), target);
  });
  Bytes buffer(64);
  auto result = run(transport->recv_from(buffer));
  // Joining before the asserts means an early return never destroys a still-joinable thread.
  late_sender.join();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->size, 4u);
  EXPECT_EQ(transport->stats()->errors, 0u);
}

TEST_F(DatagramTest, OptionsAreWrittenAndReadBackWithGetsockopt) {
  // An absent optional leaves that option unset on the transport; the want_ fields hold the values
  // getsockopt must return.
  struct Case {
    const char* name;
    std::optional<bool> broadcast;
    std::optional<std::uint32_t> ttl;
    std::optional<bool> loop;
    int want_broadcast, want_ttl, want_loop;
  };
  // The system's own multicast TTL is 1; an absent TTL must leave it alone.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, 0, 1, 1},
      {"all set", true, 7, false, 1, 7, 0},
      {"broadcast false written", false, 255, true, 0, 255, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpOptions options;
    if (c.broadcast) options.broadcast = *c.broadcast;
    options.multicast_ttl = c.ttl;
    if (c.loop) options.multicast_loopback = *c.loop;
    auto transport = open_ok("udp://127.0.0.1:0", options);
    ASSERT_TRUE(transport);
    const int fd = transport->native_handle();
    // Broadcast is compared only as zero versus non-zero.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_BROADCAST) != 0, c.want_broadcast != 0);
    // TTL and loopback are compared exactly; the defaults row expects TTL 1 and loopback 1 with
    // nothing set.
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL), c.want_ttl);
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP), c.want_loop);
  }
}

TEST_F(DatagramTest, Ipv6LoopbackAppliesTheIpv6OptionsAndEchoes) {
  // The test is skipped rather than failed where ::1 cannot be bound.
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  UdpOptions options;
  options.multicast_ttl = 9;
  options.multicast_loopback = false;
  auto transport = open_ok("udp://[::1]:0", options);
  ASSERT_TRUE(transport);
  const int fd = transport->native_handle();
  // On an IPv6 socket, the TTL setting is read back through IPV6_MULTICAST_HOPS and loopback
  // through IPV6_MULTICAST_LOOP.
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 9);
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);

  const udp::endpoint local = address_of(*transport);
  // IPv6 addresses are bracketed in the text form, as in [::1]:port.
  EXPECT_EQ(udp_address_text(local), fmt::format("[::1]:{}", local.port()));
  PlainSocket peer(loopback_v6);
  peer.send(pattern(10), local);
  Bytes buffer(64);
  auto datagram = run(transport->recv_from(buffer));
  ASSERT_TRUE(datagram.has_value()) << datagram.error().to_string();
  EXPECT_EQ(datagram->source, peer.address());
  auto sent = run(transport->send_to(std::span(buffer).first(datagram->size), datagram->source));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  auto back = peer.receive();
  ASSERT_HAS_VALUE(back);
  EXPECT_EQ(back->first, pattern(10));
}

// TTL values the socket option cannot hold reach the system and fail with its text; one
// beyond the C int range must not wrap to -1, which the system would take as "default".
TEST_F(DatagramTest, OutOfRangeMulticastTtlFailsWithTheSystemText) {
  // 256 and 300 exceed the 255 the option accepts. 2147483648 is INT_MAX + 1, and 4294967295 is
  // the largest uint32, which would become -1 if cast straight to int.
  for (std::uint32_t ttl : {256u, 300u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(ttl);
    UdpOptions options;
    options.multicast_ttl = ttl;
    auto transport = open("udp://127.0.0.1:0", options);
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().kind(), CoreErrorKind::Io);
    // Every case must fail with the system's EINVAL text.
    EXPECT_EQ(transport.error().to_string(), os_text(EINVAL));
  }
}

TEST_F(DatagramTest, OpenFailuresGiveTheirExactTexts) {
  // A port that is taken, for the address-in-use case.
  PlainSocket taken(loopback_v4);
  // Binding the transport to this port, already held by the socket above, must fail with
  // EADDRINUSE.
  const auto taken_port = taken.address().port();
  UdpOptions zero_buffer;
  // A zero receive buffer is rejected before any socket call.
  zero_buffer.recv_buffer = 0;

  struct Case {
    std::string uri;
    UdpOptions options;
    std::string text;
  };
  // Each row expects the complete error text. Together they cover a wrong scheme, a bad option,
  // multicast checks on unicast addresses, and two OS bind errors.
  const Case cases[] = {
      {"tcp://127.0.0.1:0", {}, "unsupported protocol: tcp is not a datagram endpoint"},
      {"udp://127.0.0.1:0", zero_buffer,
       "invalid configuration: UDP socket buffer sizes must be non-zero"},
      {"udp://0.0.0.0:0?multicast=true",
       {},
       "invalid endpoint URI: 0.0.0.0 is not a multicast address"},
      {"udp://127.0.0.1:0?multicast=true",
       {},
       "invalid endpoint URI: 127.0.0.1 is not a multicast address"},
      {fmt::format("udp://127.0.0.1:{}", taken_port), {}, os_text(EADDRINUSE)},
      {"udp://198.51.100.7:0", {}, os_text(EADDRNOTAVAIL)},  // not an address of this machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto transport = open(c.uri, c.options);
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().to_string(), c.text);
  }
}

TEST_F(DatagramTest, Ipv6NonGroupAddressIsNotAMulticastAddress) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  // ::1 is a unicast address, so asking for multicast on it is rejected with an endpoint error.
  auto transport = open("udp://[::1]:0?multicast=true");
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().to_string(), "invalid endpoint URI: ::1 is not a multicast address");
}

TEST_F(DatagramTest, HostNameBindsToItsFirstAddress) {
  auto transport = open_ok("udp://localhost:0");
  ASSERT_TRUE(transport);
  // The comparison uses the transport's own lookup, so the test holds whatever address localhost
  // resolves to first on this machine.
  auto expected = run(lookup_udp_host("localhost", 0, runtime_.blocking_executor()));
  ASSERT_TRUE(expected.has_value() && !expected->empty());
  EXPECT_EQ(address_of(*transport).address(), expected->front().address());
}

// A failed lookup is an I/O error carrying the lookup's text (made here without asking any
// name server: a NUL byte would silently shorten the name).
TEST_F(DatagramTest, HostLookupFailureIsAnIoErrorWithItsText) {
  core::Endpoint endpoint;
  // The explicit length 18 keeps the NUL and the text after it in the string; constructing from
  // the literal alone would stop at the NUL.
  endpoint.host = std::string("localhost\0.example", 18);
  endpoint.protocol = core::Protocol::Udp;
  auto transport =
      run(UdpTransport::bind(endpoint, {}, runtime_.executor(), runtime_.blocking_executor()));
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().to_string(), "I/O error: host name contains a NUL byte");
}

// Joins a group and sends to it with TTL 0, which keeps the datagram on this host; the
// loopback option brings it back to the same socket.
TEST_F(DatagramTest, MulticastGroupIsJoinedAndItsTrafficLoopsBack) {
  UdpOptions options;
  options.multicast_ttl = 0;
  auto transport = open("udp://239.255.42.99:0?multicast=true", options);
  // Only an I/O error is treated as a missing multicast route. Any other failure falls through to
  // the assert below and fails the test.
  if (!transport && transport.error().kind() == CoreErrorKind::Io) {
    GTEST_SKIP() << "no multicast route: " << transport.error().to_string();
  }
  ASSERT_TRUE(transport.has_value()) << transport.error().to_string();
  auto& socket = **transport;
  // For a multicast endpoint the local address is the group itself, so sending to it reaches this
  // socket through loopback.
  const udp::endpoint group = address_of(socket);
  EXPECT_EQ(group.address(), asio::ip::make_address("239.255.42.99"));

  auto sent = run(socket.send_to(pattern(12), group));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  Bytes buffer(64);
  auto datagram = run(socket.recv_from(buffer));
  ASSERT_TRUE(datagram.has_value()) << datagram.error().to_string();
  EXPECT_EQ(datagram->size, 12u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), pattern(12));
}

TEST_F(DatagramTest, SendFailureIsAnIoErrorAndCounted) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  // An IPv4 socket cannot send to an IPv6 address.
  auto sent = run(transport->send_to(pattern(3), udp::endpoint(loopback_v6.address(), 9)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(sent.error().to_string(), os_text(EAFNOSUPPORT));
  // A failed send adds one error and no packet.
  EXPECT_EQ(transport->stats()->errors, 1u);
  EXPECT_EQ(transport->stats()->tx_packets, 0u);
}

TEST_F(DatagramTest, SocketIsCloseOnExecNonBlockingAndClosedWhenDropped) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  const int fd = transport->native_handle();
  // Both flags are read back from the live descriptor, not from the transport's options.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

  const udp::endpoint local = address_of(*transport);
  // Dropping the only shared_ptr must close the socket.
  transport.reset();
  // The port is free again once the last holder let go.
  const Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Binding the exact same address and port succeeds only if the transport's socket is gone.
  EXPECT_EQ(::bind(probe.get(), local.data(), static_cast<socklen_t>(local.size())), 0)
      << std::strerror(errno);
}

// A cancelled receive consumes nothing: the datagram that arrives afterwards is received by
// the next call, and the cancellation is not counted as an error.
TEST_F(DatagramTest, CancelledReceiveLosesNoDatagram) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  Bytes buffer(64);
  asio::cancellation_signal cancel;
  const auto strand = asio::make_strand(runtime_.executor());
  // The signal's slot is handed over with the receive, so emitting the signal reaches the pending
  // operation.
  auto pending = test_support::start_on(strand, transport->recv_from(buffer), cancel.slot());
  // Emit on the receive's strand, as a racing branch would (the signal is not thread-safe):
  // the strand runs it only once the receive is waiting.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Cancellation must end the receive within the patience instead of leaving it waiting.
  ASSERT_EQ(pending.wait_for(test_support::patience), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled.has_value());
  // The cancelled receive counts as no error.
  EXPECT_EQ(transport->stats()->errors, 0u);

  PlainSocket peer(loopback_v4);
  peer.send(pattern(6), address_of(*transport));
  auto datagram = run(transport->recv_from(buffer));
  ASSERT_TRUE(datagram.has_value()) << datagram.error().to_string();
  EXPECT_EQ(datagram->size, 6u);
  // One packet in total: the cancelled receive counted nothing.
  EXPECT_EQ(transport->stats()->rx_packets, 1u);
}

// The receive task waits for readiness among other branches and only then receives.
TEST_F(DatagramTest, ReadinessWaitSeesADatagramWithoutTakingIt) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  PlainSocket peer(loopback_v4);
  const udp::endpoint target = address_of(*transport);

  // The transport is captured as a shared_ptr copy, so it stays alive for as long as the coroutine
  // runs.
  auto wait_then_receive = [transport, &target, &peer]() -> asio::awaitable<std::size_t> {
    runtime::BranchPicker picker;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The deadline is a full patience away, so it should not win against a datagram that is
    // already sent.
    const auto far = std::chrono::steady_clock::now() + test_support::patience;
    peer.send(pattern(9), target);
    // 1 is the position of the readable branch after the deadline branch; the return below checks
    // for it.
    const std::size_t ready =
        co_await runtime::wait_ready(picker, runtime::DeadlineBranch(timer, far),
                                     runtime::ReadableBranch<UdpTransport>(*transport));
    EXPECT_EQ(transport->stats()->rx_packets, 0u);  // the wait took nothing
    Bytes buffer(64);
    auto datagram = co_await transport->recv_from(buffer);
    EXPECT_TRUE(datagram.has_value());
    // Any mismatch returns 0, so one comparison checks both the chosen branch and the received
    // size.
    co_return ready == 1 && datagram ? datagram->size : 0;
  };
  EXPECT_EQ(run(wait_then_receive()), 9u);
}

// Senders on several threads share the socket with a receive that is waiting the whole time.
TEST_F(DatagramTest, ConcurrentSendersWhileAReceiveIsPending) {
  auto transport = open_ok("udp://127.0.0.1:0");
  ASSERT_TRUE(transport);
  PlainSocket sink(loopback_v4);
  const udp::endpoint sink_address = sink.address();
  const udp::endpoint transport_address = address_of(*transport);

  Bytes buffer(64);
  // This receive stays pending on the same transport for the whole send phase.
  auto pending = test_support::start(runtime_.executor(), transport->recv_from(buffer));

  constexpr int senders = 4;
  constexpr int per_sender = 50;
  // The sink is drained while the senders run, so its receive queue never overflows.
  std::vector<int> seen(std::size_t{senders} * per_sender, 0);
  std::thread drain([&] {
    for (int i = 0; i < senders * per_sender; ++i) {
      auto got = sink.receive();
      // A time-out ends draining early; the count check below then fails.
      if (!got) break;
      // Only the 2-byte sender and index datagrams are counted; anything else is skipped.
      if (got->first.size() != 2) continue;
      const int sender = got->first[0];
      const int index = got->first[1];
      // The range check keeps a stray datagram from indexing past the vector.
      if (sender < senders && index < per_sender) ++seen[sender * per_sender + index];
    }
  });

  std::vector<std::future<int>> sent;
  sent.reserve(senders);
  for (int s = 0; s < senders; ++s) {
    // Each sender runs on its own strand, so the sends can run on more than one thread at once.
    sent.push_back(asio::co_spawn(
        asio::make_strand(runtime_.executor()),
        [transport, s, sink_address]() -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < per_sender; ++i) {
            const Bytes payload{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(i)};
            auto result = co_await transport->send_to(payload, sink_address);
            // Only complete sends count, so a partial or failed one makes the sender's total fall
            // short of 50.
            if (result && *result == payload.size()) ++ok;
          }
          co_return ok;
        },
        asio::use_future));
  }
  for (auto& f : sent) {
    ASSERT_EQ(f.wait_for(test_support::patience), std::future_status::ready);
    EXPECT_EQ(f.get(), per_sender);
  }
  drain.join();
  // Each pair must arrive exactly once: nothing lost and nothing duplicated, 200 in all.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), senders * per_sender);
  EXPECT_EQ(transport->stats()->tx_packets, static_cast<std::uint64_t>(senders * per_sender));
  // Each payload is 2 bytes, so 200 sends make 400 bytes.
  EXPECT_EQ(transport->stats()->tx_bytes, static_cast<std::uint64_t>(senders * per_sender * 2));

  // The receive waited through all of it and now takes the one datagram sent to it.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  // The sink sends from its own bound address, which must show up as the datagram's source.
  sink.send(pattern(7), transport_address);
  ASSERT_EQ(pending.wait_for(test_support::patience), std::future_status::ready);
  auto datagram = pending.get();
  ASSERT_TRUE(datagram.has_value()) << datagram.error().to_string();
  EXPECT_EQ(datagram->size, 7u);
  EXPECT_EQ(datagram->source, sink_address);
}

TEST(DatagramAddressTest, SocketAddressLiteralsAndTheirTexts) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a literal
  };
  // Rejected inputs include a port past 65535, a signed port, an empty or missing port,
  // unbracketed IPv6, a bracketed address without a port, a host name and a three-part IPv4. The
  // scope id in fe80::1%3 is kept in the canonical text.
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:5", "[::1]:5"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"localhost:80", nullptr},
      {"1.2.3:80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_udp_socket_address(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(address.has_value());
    } else {
      ASSERT_HAS_VALUE(address);
      EXPECT_EQ(udp_address_text(*address), c.canonical);
    }
  }
}

TEST_F(DatagramTest, SendTargetsResolveLiteralsDirectlyAndNamesByLookup) {
  struct Case {
    const char* text;
    std::string want;  // address text, or the error reason
    bool ok;
  };
  // A name without a port fails as an invalid socket address. A name with a non-numeric or
  // out-of-range port fails on the port instead.
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000", true},
      {"[::1]:9", "[::1]:9", true},
      {"localhost", "invalid socket address", false},
      {"localhost:port", "invalid port value", false},
      {"localhost:70000", "invalid port value", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = run(resolve_udp_target(c.text, runtime_.blocking_executor()));
    ASSERT_EQ(resolved.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(udp_address_text(*resolved), c.want);
    } else {
      EXPECT_EQ(resolved.error(), c.want);
    }
  }

  // A name takes the first address of the lookup, with the port of the text.
  auto looked_up = run(lookup_udp_host("localhost", 9000, runtime_.blocking_executor()));
  ASSERT_TRUE(looked_up.has_value() && !looked_up->empty());
  auto resolved = run(resolve_udp_target("localhost:9000", runtime_.blocking_executor()));
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, looked_up->front());
  EXPECT_EQ(resolved->port(), 9000);
}

}  // namespace
}  // namespace nuvex::transport

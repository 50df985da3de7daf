// The write path: targets per kind, the TxEvents of successful writes, failures.

#include <algorithm>
#include <future>
#include <thread>

#include <nuvex/base/utf8.hpp>
#include <nuvex/log/log.hpp>

#include "manager_impl.hpp"
#include "test_support.hpp"

namespace nuvex::debug_core {
namespace {

using Write = ManagerFixture;

/// The TxEvent fields a test compares.
struct Sent {
  ChannelId channel_id;
  std::optional<std::string> peer;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Sent&) const = default;
};

/// Ordered by peer (a send to all clients walks them in no particular order), otherwise as sent.
/// (Inserted after equal peers: libstdc++ 12's std::stable_sort warns of a deprecation on clang.)
std::vector<Sent> sorted(std::vector<Sent> sent) {
  std::vector<Sent> ordered;
  for (Sent& one : sent) {
    auto after_equal = std::ranges::upper_bound(ordered, one.peer, {}, &Sent::peer);
    ordered.insert(after_equal, std::move(one));
  }
  return ordered;
}

/// The events published, ordered as sorted() orders.
std::vector<Sent> sent_of(std::vector<TxEvent> events) {
  std::vector<Sent> sent;
  sent.reserve(events.size());
  for (TxEvent& event : events) {
    sent.push_back({event.channel_id, std::move(event.peer), std::move(event.bytes)});
  }
  return sorted(std::move(sent));
}

TEST(ClientTarget, ReadsAllOrADecimalIdAndNothingElse) {
  struct Case {
    std::optional<std::string> target;
    std::optional<ClientId> id;  // none: all clients
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {"all", std::nullopt, true},
      {"1", 1, true},
      {"+1", 1, true},
      {"18446744073709551615", UINT64_MAX, true},
      {"18446744073709551616", std::nullopt, false},
      {" 1", std::nullopt, false},
      {"1 ", std::nullopt, false},
      {"ALL", std::nullopt, false},
      {"", std::nullopt, false},
      {"+", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"++1", std::nullopt, false},
      {"0x1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.value_or("(none)"));
    const auto read = parse_client_target(c.target);
    ASSERT_EQ(read.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*read, c.id);
    } else {
      EXPECT_EQ(read.error().to_string(),
                fmt::format("invalid send target '{}': expect client id or 'all'",
                            c.target.value_or("")));
    }
  }
}

TEST(UnicodeTrim, RemovesWhiteSpaceOfEveryKindAtBothEndsOnly) {
  EXPECT_EQ(base::trim_unicode_space(" \t127.0.0.1:9000\r\n "), "127.0.0.1:9000");
  EXPECT_EQ(base::trim_unicode_space("\u00a0\u3000host:1\u2028"), "host:1");
  EXPECT_EQ(base::trim_unicode_space("a b"), "a b");
  EXPECT_EQ(base::trim_unicode_space(" \u2003 "), "");
  EXPECT_EQ(base::trim_unicode_space("\xff x"), "\xff x");  // malformed text is left as it is
}

TEST_F(Write, TcpServerTargetsChooseTheClientsWritten) {
  open_ok(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0");
  const auto port = local_port(1);
  // No client yet: nothing is written and nothing published, and the send succeeds.
  EXPECT_EQ(send(1, {0}), "ok");
  EXPECT_TRUE(tx_.drain().empty());

  Fd one = tcp_connect(port);
  ASSERT_TRUE(peers_.next());
  Fd two = tcp_connect(port);
  ASSERT_TRUE(peers_.next());
  const std::string one_addr = local_text(one.get());
  const std::string two_addr = local_text(two.get());

  struct Case {
    std::optional<std::string> target;
    std::string answer;
    std::vector<std::string> written;  // addresses
  };
  const std::vector<Case> cases = {
      {std::nullopt, "ok", {one_addr, two_addr}},
      {"all", "ok", {one_addr, two_addr}},
      {"1", "ok", {one_addr}},
      {"+2", "ok", {two_addr}},
      {" 1", "invalid send target ' 1': expect client id or 'all'", {}},
      {"ALL", "invalid send target 'ALL': expect client id or 'all'", {}},
      {"3", "client 3 not found on this channel", {}},
  };
  std::vector<std::uint8_t> expected_one;
  std::vector<std::uint8_t> expected_two;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target.value_or("(none)"));
    const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(10 + i), 0xAB};
    EXPECT_EQ(send(1, payload, c.target), c.answer);
    std::vector<Sent> expected;
    for (const std::string& written : c.written) {
      expected.push_back({1, written, payload});
      auto& stream = written == one_addr ? expected_one : expected_two;
      stream.insert(stream.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(sent_of(tx_.take(expected.size())), sorted(expected));
  }
  EXPECT_EQ(read_exactly(one.get(), expected_one.size()), expected_one);
  EXPECT_EQ(read_exactly(two.get(), expected_two.size()), expected_two);
  // An empty payload is a write too: one event per client.
  EXPECT_EQ(send(1, {}), "ok");
  EXPECT_EQ(sent_of(tx_.take(2)), sorted({{1, one_addr, {}}, {1, two_addr, {}}}));
}

/// A TCP server channel with one client that never reads (a tiny window, so its first
/// large write never completes) and one that reads, connected in the order asked.
struct StuckAndReading {
  Fd stuck;
  Fd reading;
};

StuckAndReading connect_stuck_and_reading(ManagerFixture& fixture, bool stuck_first,
                                          QueueReader<PeerEvent>& peers, std::uint16_t port) {
  StuckAndReading out;
  if (stuck_first) {
    out.stuck = tcp_connect(port, 4096);
    EXPECT_TRUE(peers.next());
    out.reading = tcp_connect(port);
  } else {
    out.reading = tcp_connect(port);
    EXPECT_TRUE(peers.next());
    out.stuck = tcp_connect(port, 4096);
  }
  EXPECT_TRUE(peers.next());
  (void)fixture;
  return out;
}

// The stuck client keeps its payloads waiting up to the bound; the next one that would pass it
// is skipped for that client with a WARN, while the reading client gets every byte. No write
// time-out decides anything.
TEST_F(Write, ABrokenClientIsSkippedWithAWarningWhileTheOthersAreWritten) {
  constexpr std::size_t payload_size = std::size_t{4} * 1024 * 1024;
  constexpr std::size_t taken = server_client_queue_bytes / payload_size;  // by the stuck client
  for (const bool stuck_first : {true, false}) {
    SCOPED_TRACE(stuck_first ? "stuck client first" : "stuck client last");
    log::testing::CapturedLog log("nuvex_debug_core=warn");
    open_ok(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0?send_buffer=65536");
    const auto port = local_port(1);
    StuckAndReading clients = connect_stuck_and_reading(*this, stuck_first, peers_, port);

    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> got;
    std::thread reader(
        [&] { got = read_exactly(clients.reading.get(), (taken + 1) * payload_size); });
    for (std::size_t i = 0; i <= taken; ++i) {
      const std::vector<std::uint8_t> payload = pattern(payload_size, i);
      all.insert(all.end(), payload.begin(), payload.end());
      EXPECT_EQ(send(1, payload, "all"), "ok");
    }
    reader.join();
    EXPECT_TRUE(got == all);
    const std::vector<Sent> sent = sent_of(tx_.take(taken + 1));
    ASSERT_EQ(sent.size(), taken + 1);
    for (const Sent& each : sent) EXPECT_EQ(each.peer, local_text(clients.reading.get()));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].substr(0, log.lines()[0].find(" channel_id=")),
              fmt::format(" WARN nuvex_debug_core::manager: tcp server write failed: {} bytes "
                          "already wait for this client, at most {} may",
                          server_client_queue_bytes, server_client_queue_bytes));
    ASSERT_TRUE(run(manager_->close(1)));
  }
}

// 100 sends of 1 MiB to all at once, as a host takes them from its input: the reading client
// gets every byte in order whichever client comes first, every send answers, the stuck client
// never has more than the bound waiting (each payload past it is skipped with a WARN, and the
// payload is shared, so the manager holds no copy per client), and close answers.
TEST_F(Write, AClientThatNeverReadsHoldsUpOnlyItself) {
  constexpr std::size_t payloads = 100;
  constexpr std::size_t payload_size = std::size_t{1024} * 1024;
  constexpr std::size_t taken = server_client_queue_bytes / payload_size;  // by the stuck client
  for (const bool stuck_first : {true, false}) {
    SCOPED_TRACE(stuck_first ? "stuck client first" : "stuck client last");
    log::testing::CapturedLog log("nuvex_debug_core=warn");
    open_ok(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0?send_buffer=65536");
    const auto port = local_port(1);
    StuckAndReading clients = connect_stuck_and_reading(*this, stuck_first, peers_, port);

    std::vector<std::uint8_t> got;
    std::thread reader([&] { got = read_exactly(clients.reading.get(), payloads * payload_size); });
    std::vector<std::future<ManagerResult>> sends;
    sends.reserve(payloads);
    for (std::size_t i = 0; i < payloads; ++i) {
      sends.push_back(start(manager_->send(
          1, std::vector<std::uint8_t>(payload_size, static_cast<std::uint8_t>(i)), "all")));
    }
    for (auto& each : sends) EXPECT_EQ(text_of(finish(each)), "ok");
    reader.join();
    ASSERT_EQ(got.size(), payloads * payload_size);
    // Each payload whole and in the order the sends took their turns.
    std::vector<std::uint8_t> order;
    for (std::size_t i = 0; i < payloads; ++i) {
      const auto first = got.begin() + static_cast<std::ptrdiff_t>(i * payload_size);
      EXPECT_TRUE(
          std::all_of(first, first + payload_size, [&](std::uint8_t b) { return b == *first; }));
      order.push_back(*first);
    }
    std::ranges::sort(order);
    EXPECT_EQ(std::ranges::adjacent_find(order), order.end()) << "a payload came twice";
    EXPECT_EQ(tx_.take(payloads).size(), payloads);
    EXPECT_EQ(log.lines().size(), payloads - taken);

    const ManagerResult closed = run(manager_->close(1));  // the patience only bounds a hang
    EXPECT_TRUE(closed);
  }
}

TEST_F(Write, UdpGoesToTheTargetElseTheDefaultPeerElseTheLastSender) {
  Fd far = udp_socket();
  Fd other = udp_socket();
  const std::string far_addr = local_text(far.get());
  open_ok(1, ChannelKind::Udp, "udp://127.0.0.1:0");
  open_ok(2, ChannelKind::Udp, "udp://127.0.0.1:0?peer=" + far_addr);
  const auto port_of_channel = [&](ChannelId id) { return local_port(id); };

  EXPECT_EQ(send(1, {1}),
            "no send target: configure a default peer or wait for an incoming datagram");
  EXPECT_EQ(send(1, {1}, "   "),
            "no send target: configure a default peer or wait for an incoming datagram");
  // The latest sender is the answer address.
  udp_send(far.get(), port_of_channel(1), {9});
  ASSERT_TRUE(rx_.next());
  EXPECT_EQ(send(1, {2}), "ok");
  EXPECT_EQ(read_some(far.get()), (std::vector<std::uint8_t>{2}));
  udp_send(other.get(), port_of_channel(1), {9});
  ASSERT_TRUE(rx_.next());
  EXPECT_EQ(send(1, {3}), "ok");
  EXPECT_EQ(read_some(other.get()), (std::vector<std::uint8_t>{3}));
  // An explicit target, trimmed, wins; the event names it without the blanks.
  EXPECT_EQ(send(1, {4}, "  " + far_addr + " \t"), "ok");
  EXPECT_EQ(read_some(far.get()), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(sent_of(tx_.drain()),
            sorted({{1, far_addr, {2}}, {1, local_text(other.get()), {3}}, {1, far_addr, {4}}}));

  // With a default peer, a send without target always goes there, whoever sent last.
  udp_send(other.get(), port_of_channel(2), {9});
  ASSERT_TRUE(rx_.next());
  EXPECT_EQ(send(2, {5}), "ok");
  EXPECT_EQ(read_some(far.get()), (std::vector<std::uint8_t>{5}));
  // An empty payload is one empty datagram.
  EXPECT_EQ(send(2, {}), "ok");
  EXPECT_EQ(read_some(far.get()), (std::vector<std::uint8_t>{}));
  EXPECT_EQ(sent_of(tx_.drain()), sorted({{2, far_addr, {5}}, {2, far_addr, {}}}));

  // A target that does not resolve fails; the default peer is not used instead.
  const std::string answer = send(2, {6}, "nosuch.invalid:9");
  EXPECT_TRUE(answer.starts_with("invalid send target 'nosuch.invalid:9': ")) << answer;
  EXPECT_NE(answer, "invalid send target 'nosuch.invalid:9': ");
  EXPECT_TRUE(tx_.drain().empty());
  // So does a default peer that does not resolve, at open.
  const ManagerResult opened =
      run(manager_->open(3, ChannelKind::Udp, "udp://127.0.0.1:0?peer=nosuch.invalid:9"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), core::ManagerErrorKind::InvalidSendTarget);
}

TEST_F(Write, SerialAndTcpClientIgnoreTheTargetAndWriteEmptyPayloads) {
  Pty pty;
  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::Serial, pty.uri());
  open_ok(2, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());

  for (ChannelId id : {1, 2}) {
    EXPECT_EQ(send(id, {1, 2, 3}, "whatever"), "ok");
    EXPECT_EQ(send(id, {}), "ok");
  }
  EXPECT_EQ(read_exactly(pty.master, 3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_exactly(far.get(), 3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(sent_of(tx_.drain()), sorted({{1, std::nullopt, {1, 2, 3}},
                                          {1, std::nullopt, {}},
                                          {2, std::nullopt, {1, 2, 3}},
                                          {2, std::nullopt, {}}}));
  EXPECT_EQ(send(7, {1}), "channel 7 is not open");
}

TEST_F(Write, ConcurrentSendsOnATcpClientNeverInterleave) {
  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());
  constexpr std::size_t senders = 8;
  constexpr std::size_t size = std::size_t{256} * 1024;
  std::vector<std::future<ManagerResult>> pending;
  pending.reserve(senders);
  for (std::size_t i = 0; i < senders; ++i) {
    pending.push_back(start(
        manager_->send(1, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)), {})));
  }
  const std::vector<std::uint8_t> got = read_exactly(far.get(), senders * size);
  for (auto& one : pending) EXPECT_TRUE(finish(one));
  ASSERT_EQ(got.size(), senders * size);
  for (std::size_t block = 0; block < senders; ++block) {
    const auto first = got.begin() + static_cast<std::ptrdiff_t>(block * size);
    EXPECT_TRUE(std::all_of(first, first + size, [&](std::uint8_t b) { return b == *first; }));
  }
}

}  // namespace
}  // namespace nuvex::debug_core

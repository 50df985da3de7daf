// Opening, closing and addressing channels: the answers and the exact state sequences.

#include <nuvex/test_support/assert_has_value.hpp>

#include <cerrno>
#include <cstring>

#include "test_support.hpp"

namespace nuvex::debug_core {
namespace {

using Lifecycle = ManagerFixture;

TEST_F(Lifecycle, OpenPublishesConnectingThenOpenAndLocalAddressFollowsTheKind) {
  Fd peer_listener = tcp_listener();
  Pty pty;
  Fd probe = udp_socket();  // a free port for the UDP channel: bind, note it, release it
  const std::uint16_t udp_port = port_of(probe.get());
  probe.reset();

  open_ok(1, ChannelKind::TcpClient,
          fmt::format("tcp://127.0.0.1:{}", port_of(peer_listener.get())));
  Fd accepted = tcp_accept(peer_listener.get());
  open_ok(2, ChannelKind::TcpServer, "tcp://127.0.0.1:0");
  open_ok(3, ChannelKind::Udp, fmt::format("udp://127.0.0.1:{}", udp_port));
  open_ok(4, ChannelKind::Serial, pty.uri());

  for (ChannelId id : {1, 2, 3, 4}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(next_state(id), ChannelState::connecting());
    EXPECT_EQ(next_state(id), ChannelState::open());
  }

  // The TCP client's local address is the far end's peer address.
  sockaddr_in far{};
  socklen_t length = sizeof far;
  ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&far), &length);
  EXPECT_EQ(run(manager_->local_addr(1)), fmt::format("127.0.0.1:{}", ntohs(far.sin_port)));
  // Port 0 reads back as the port the system chose.
  const auto server_addr = run(manager_->local_addr(2));
  ASSERT_HAS_VALUE(server_addr);
  EXPECT_TRUE(server_addr->starts_with("127.0.0.1:")) << *server_addr;
  EXPECT_NE(*server_addr, "127.0.0.1:0");
  EXPECT_EQ(run(manager_->local_addr(3)), fmt::format("127.0.0.1:{}", udp_port));
  EXPECT_EQ(run(manager_->local_addr(4)), pty.path);
  EXPECT_EQ(run(manager_->local_addr(99)), std::nullopt);

  for (ChannelId id : {1, 2, 3, 4}) EXPECT_EQ(text_of(run(manager_->close(id))), "ok");
  for (ChannelId id : {1, 2, 3, 4}) EXPECT_EQ(next_state(id), ChannelState::closed());
  EXPECT_EQ(run(manager_->local_addr(1)), std::nullopt);
}

TEST_F(Lifecycle, RefusedConnectionPublishesTheAnsweredTextAndLeavesTheIdFree) {
  Fd closed_port = tcp_listener();
  const std::uint16_t port = port_of(closed_port.get());
  closed_port.reset();

  const ManagerResult opened =
      run(manager_->open(5, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(next_state(5), ChannelState::connecting());
  EXPECT_EQ(next_state(5), ChannelState::error(opened.error().to_string()));
  EXPECT_EQ(send(5, {1}), "channel 5 is not open");
  // Nothing was registered, so the id opens again.
  open_ok(5, ChannelKind::TcpServer, "tcp://127.0.0.1:0");
}

TEST_F(Lifecycle, ChecksBeforeTheTransportAnswerWithoutPublishing) {
  Pty pty;
  open_ok(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0");
  states_.drain();

  struct Case {
    ChannelId id;
    ChannelKind kind;
    std::string uri;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {2, ChannelKind::Serial, "tcp://127.0.0.1:80",
       "endpoint protocol does not match channel kind Serial"},
      {2, ChannelKind::TcpClient, "udp://127.0.0.1:80",
       "endpoint protocol does not match channel kind TcpClient"},
      {2, ChannelKind::Udp, "serial:///dev/null",
       "endpoint protocol does not match channel kind Udp"},
      {2, ChannelKind::TcpServer, "can://can0",
       "endpoint protocol does not match channel kind TcpServer"},
      {2, ChannelKind::Serial, "slcan:///dev/ttyUSB0",
       "endpoint protocol does not match channel kind Serial"},
      {1, ChannelKind::TcpServer, "tcp://127.0.0.1:0", "channel 1 is already open"},
      {1, ChannelKind::Udp, "udp://127.0.0.1:0", "channel 1 is already open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(text_of(run(manager_->open(c.id, c.kind, c.uri))), c.answer);
  }
  // A URI that does not parse answers the parser's error.
  const ManagerResult bad = run(manager_->open(3, ChannelKind::TcpClient, "nonsense"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::ManagerErrorKind::Transport);

  EXPECT_EQ(text_of(run(manager_->close(9))), "channel 9 is not open");
  EXPECT_TRUE(states_.drain().empty());
}

TEST_F(Lifecycle, StaleTcpClientReopensUnderItsId) {
  Fd listener = tcp_listener();
  const std::string uri = fmt::format("tcp://127.0.0.1:{}", port_of(listener.get()));
  open_ok(1, ChannelKind::TcpClient, uri);
  tcp_accept(listener.get()).reset();  // the peer closes at once
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
  EXPECT_EQ(next_state(1), ChannelState::closed());

  open_ok(1, ChannelKind::TcpClient, uri);
  Fd second = tcp_accept(listener.get());
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
  EXPECT_EQ(send(1, {7, 8}), "ok");
  EXPECT_EQ(read_exactly(second.get(), 2), (std::vector<std::uint8_t>{7, 8}));

  // Two TCP client channels may share one endpoint.
  open_ok(2, ChannelKind::TcpClient, uri);
}

TEST_F(Lifecycle, SerialDeviceIsExclusiveAmongChannelsEvenWhenTheHolderIsStale) {
  Pty pty;
  open_ok(1, ChannelKind::Serial, pty.uri());
  const std::string in_use =
      fmt::format("endpoint 'serial:{}' is already opened by another channel", pty.path);
  EXPECT_EQ(text_of(run(manager_->open(2, ChannelKind::Serial, pty.uri()))), in_use);

  // The line hangs up: channel 1's task ends with an error and leaves a stale entry.
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
  pty.close_master();
  const auto failed = next_state(1);
  ASSERT_HAS_VALUE(failed);
  EXPECT_EQ(failed->kind, ChannelState::Kind::Error);
  EXPECT_EQ(text_of(run(manager_->open(2, ChannelKind::Serial, pty.uri()))), in_use);
  EXPECT_TRUE(states_.drain().empty());
}

TEST_F(Lifecycle, ClosingAStaleChannelAnswersAndPublishesClosed) {
  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  tcp_accept(listener.get()).reset();
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
  EXPECT_EQ(next_state(1), ChannelState::closed());
  EXPECT_EQ(text_of(run(manager_->close(1))), "ok");
  EXPECT_EQ(next_state(1), ChannelState::closed());
  EXPECT_EQ(text_of(run(manager_->close(1))), "channel 1 is not open");
}

// A close while a channel connects ends the attempt: the close answers, Closed follows
// Connecting and nothing else, the open answers that it was closed, and the id opens again.
TEST_F(Lifecycle, CloseWhileConnectingEndsTheOpen) {
  // A listener that never accepts: once its queue is full the system drops further SYNs, so a
  // connect to it stays pending.
  Fd full = tcp_listener(0);
  const std::uint16_t full_port = port_of(full.get());
  std::vector<Fd> fillers;
  for (int i = 0; i < 8; ++i) {
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address = test_support::loopback_address(full_port);
    // Non-blocking: it connects at once while the queue has room, then stays in progress.
    const int connected =
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    fillers.push_back(std::move(filler));
  }
  // Holds both threads of the blocking pool until released, so a name lookup waits there and
  // the open cannot be interrupted in it.
  auto hold_blocking_pool = [this](const std::shared_future<void>& held) {
    for (int i = 0; i < 2; ++i) asio::post(runtime_.blocking_executor(), [held] { held.wait(); });
  };

  struct Case {
    const char* what;
    ChannelKind kind;
    std::string uri;
    bool held_in_lookup;
  };
  const std::vector<Case> cases = {
      {"a TCP client whose connect gets no answer", ChannelKind::TcpClient,
       fmt::format("tcp://127.0.0.1:{}?connect_timeout=60000", full_port), false},
      {"a UDP channel whose default peer is being looked up", ChannelKind::Udp,
       "udp://127.0.0.1:0?peer=localhost:9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> release;
    if (c.held_in_lookup) hold_blocking_pool(release.get_future().share());

    auto opening = start(manager_->open(1, c.kind, c.uri));
    EXPECT_EQ(next_state(1), ChannelState::connecting());
    EXPECT_EQ(text_of(run(manager_->close(1))), "ok");
    EXPECT_EQ(next_state(1), ChannelState::closed());
    release.set_value();
    EXPECT_EQ(text_of(finish(opening)),
              "operation cancelled: channel 1 was closed while connecting");
    // Nothing of the ended open is registered or published.
    EXPECT_TRUE(states_.drain().empty());
    EXPECT_EQ(run(manager_->local_addr(1)), std::nullopt);
    EXPECT_EQ(text_of(run(manager_->close(1))), "channel 1 is not open");
  }

  Fd listener = tcp_listener();
  open_ok(1, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
}

TEST_F(Lifecycle, RecordsPublishedBeforeSubscribingAreLost) {
  auto manager = ChannelManager::create(runtime_, EventQueues::create());
  EXPECT_TRUE(run(manager->open(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0")));
  QueueReader<StateEvent> late(manager->subscribe_state());
  EXPECT_TRUE(run(manager->close(1)));
  const auto only = late.next();
  ASSERT_HAS_VALUE(only);
  EXPECT_EQ(only->state, ChannelState::closed());
  EXPECT_TRUE(late.drain().empty());
}

}  // namespace
}  // namespace nuvex::debug_core

// Regression tests of faults the manager once had: hangs behind stalled writes, stale servers
// living on, overlapping opens, a lost closed state and a failed write reported as success.

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <nuvex/log/log.hpp>
#include <nuvex/test_support/assert_has_value.hpp>

#include "test_support.hpp"

namespace nuvex::debug_core {
namespace {

/// Far more than the loopback buffers of a small-window connection hold.
constexpr std::size_t stalling_size = std::size_t{4} * 1024 * 1024;

class Faults : public ManagerFixture {
 protected:
  /// Opens a TCP server (small send buffer) on channel `id`; answers its port.
  std::uint16_t open_server(ChannelId id, const std::string& query = "?send_buffer=65536") {
    open_ok(id, ChannelKind::TcpServer, "tcp://127.0.0.1:0" + query);
    return local_port(id);
  }
  /// Waits for the next joined client's event.
  void await_joined() {
    const auto joined = peers_.next();
    ASSERT_HAS_VALUE(joined);
    ASSERT_EQ(joined->action, PeerAction::Joined);
  }
  /// Starts a send that stalls on `stalled` (which never reads); returns once bytes arrived.
  std::future<ManagerResult> start_stalled_send(ChannelId id, int stalled,
                                                std::optional<std::string> target) {
    auto pending = start(manager_->send(id, pattern(stalling_size), std::move(target)));
    EXPECT_TRUE(readable(stalled));
    return pending;
  }
};

TEST_F(Faults, DisconnectAndCloseAnswerWhileAWriteToTheClientIsStalled) {
  const std::uint16_t port = open_server(1);
  Fd healthy = tcp_connect(port);
  await_joined();
  Fd stalled = tcp_connect(port, 4096);
  await_joined();

  auto stuck = start_stalled_send(1, stalled.get(), "2");
  EXPECT_EQ(text_of(run(manager_->disconnect(1, 2))), "ok");
  const auto left = peers_.next();
  ASSERT_HAS_VALUE(left);
  EXPECT_EQ(left->action, PeerAction::Left);
  EXPECT_FALSE(finish(stuck).has_value())
      << "the stalled write must fail once its client is dropped";
  // The other client was never held up.
  EXPECT_EQ(send(1, {5}, "1"), "ok");
  EXPECT_EQ(read_exactly(healthy.get(), 1), (std::vector<std::uint8_t>{5}));

  Fd stalled_again = tcp_connect(port, 4096);
  await_joined();
  auto stuck_again = start_stalled_send(1, stalled_again.get(), "3");
  EXPECT_EQ(text_of(run(manager_->close(1))), "ok");
  EXPECT_FALSE(finish(stuck_again).has_value());
  EXPECT_TRUE(sees_end_of_stream(healthy.get()));
  EXPECT_TRUE(sees_end_of_stream(stalled_again.get()));
}

TEST_F(Faults, CloseAnswersWhileATcpClientWriteIsStalled) {
  Fd listener = tcp_listener(16, 4096);
  open_ok(1, ChannelKind::TcpClient,
          fmt::format("tcp://127.0.0.1:{}?send_buffer=65536", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());
  auto stuck = start_stalled_send(1, far.get(), std::nullopt);
  EXPECT_EQ(text_of(run(manager_->close(1))), "ok");
  EXPECT_FALSE(finish(stuck).has_value());
}

TEST_F(Faults, CloseAnswersWhileASerialWriteIsStalled) {
  Pty pty;  // the master end never reads, so the line's output queue fills and stays full
  open_ok(1, ChannelKind::Serial, pty.uri());
  auto stuck = start(manager_->send(1, pattern(stalling_size), std::nullopt));
  EXPECT_TRUE(readable(pty.master));
  // Close drains for a bounded time, discards what is left and answers.
  EXPECT_EQ(text_of(run(manager_->close(1))), "ok");
  EXPECT_FALSE(finish(stuck).has_value());
  EXPECT_EQ(run(manager_->local_addr(1)), std::nullopt);
}

/// The descriptor of this process's listening socket on `port` (-1 when there is none).
/// Sockets are told by their /proc link, not by fstat: the runtime closes the descriptor once
/// the test has broken it, and ThreadSanitizer cannot see that the break orders the two.
int listening_socket_on(std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* item = ::readdir(dir)) {
    const int fd = std::atoi(item->d_name);
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + item->d_name;
    const ssize_t link_length = ::readlink(path.c_str(), link, sizeof link - 1);
    int listening = 0;
    socklen_t length = sizeof listening;
    if (link_length <= 0 || std::string_view(link).substr(0, 7) != "socket:") continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
      continue;
    }
    if (port_of(fd) == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

TEST_F(Faults, ReopeningAStaleServerShutsItsOldClientsDown) {
  const std::uint16_t port = open_server(1, "");
  Fd old_client = tcp_connect(port);
  await_joined();
  // The listening socket fails under the accept loop: the channel turns stale, its client stays.
  const int listening = listening_socket_on(port);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  StateEvent failed;
  do {
    auto event = states_.next();
    ASSERT_HAS_VALUE(event);
    failed = *event;
  } while (failed.state.kind != ChannelState::Kind::Error);
  write_all(old_client.get(), {1});
  EXPECT_EQ(received_bytes(1, 1), (std::vector<std::uint8_t>{1}));

  const std::uint16_t new_port = open_server(1, "");
  EXPECT_TRUE(sees_end_of_stream(old_client.get()));
  // The new channel counts its own clients from 1, and the old reader publishes nothing more.
  Fd new_client = tcp_connect(new_port);
  const auto joined = peers_.next();
  ASSERT_HAS_VALUE(joined);
  EXPECT_EQ(*joined, (PeerEvent{1, 1, local_text(new_client.get()), PeerAction::Joined}));
  write_all(new_client.get(), {2});
  EXPECT_EQ(received_bytes(1, 1), (std::vector<std::uint8_t>{2}));
  EXPECT_TRUE(peers_.drain().empty());
}

TEST_F(Faults, OverlappingOpensOfOneIdDoNotBothSucceed) {
  // A listener with a full accept queue: a connect to it waits until the queue drains.
  Fd listener = tcp_listener(0);
  Fd filler = tcp_connect(port_of(listener.get()));
  const std::string uri = fmt::format("tcp://127.0.0.1:{}", port_of(listener.get()));
  auto first = start(manager_->open(1, ChannelKind::TcpClient, uri));
  EXPECT_EQ(next_state(1), ChannelState::connecting());

  EXPECT_EQ(text_of(run(manager_->open(1, ChannelKind::TcpServer, "tcp://127.0.0.1:0"))),
            "channel 1 is already open");
  // (A close at this point would end the first open: see the lifecycle tests.)

  Fd drained = tcp_accept(listener.get());
  Fd channel_side = tcp_accept(listener.get());
  EXPECT_EQ(text_of(finish(first)), "ok");
  EXPECT_EQ(next_state(1), ChannelState::open());
  EXPECT_EQ(send(1, {4}), "ok");
  EXPECT_EQ(read_exactly(channel_side.get(), 1), (std::vector<std::uint8_t>{4}));
}

TEST_F(Faults, SerialCloseWhoseDrainFailsStillPublishesClosed) {
  Pty pty;
  open_ok(1, ChannelKind::Serial, pty.uri());
  EXPECT_EQ(next_state(1), ChannelState::connecting());
  EXPECT_EQ(next_state(1), ChannelState::open());
  pty.close_master();  // the line hangs up: every further operation on it fails
  const auto failed = next_state(1);
  ASSERT_HAS_VALUE(failed);
  EXPECT_EQ(failed->kind, ChannelState::Kind::Error);

  const ManagerResult closed = run(manager_->close(1));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().to_string().starts_with("I/O error: flush on close: "))
      << closed.error().to_string();
  EXPECT_EQ(next_state(1), ChannelState::closed());
  EXPECT_EQ(run(manager_->local_addr(1)), std::nullopt);
}

TEST_F(Faults, SendToOneNamedClientWhoseWriteFailsAnswersTheError) {
  log::testing::CapturedLog log("nuvex_debug_core=warn");
  const std::uint16_t port = open_server(1, "?send_buffer=65536&write_timeout=200");
  Fd stalled = tcp_connect(port, 4096);
  await_joined();
  const ManagerResult sent = run(manager_->send(1, pattern(stalling_size), "1"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "operation timeout after 200ms");
  EXPECT_TRUE(tx_.drain().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(
      log.lines()[0],
      fmt::format(" WARN nuvex_debug_core::manager: tcp server write failed: operation timeout "
                  "after 200ms channel_id=1 addr=\"{}\"",
                  local_text(stalled.get())));
}

}  // namespace
}  // namespace nuvex::debug_core

// TCP server channels: clients joining and leaving, their data, disconnect and close.

#include <map>

#include "test_support.hpp"

#include <nuvex/test_support/assert_has_value.hpp>

namespace nuvex::debug_core {
namespace {

// Adds helpers on top of ManagerFixture that open a server channel and join clients while checking
// the events each step must publish, so every test starts from a known channel and peer state.
class Server : public ManagerFixture {
 protected:
  /// Opens channel `id` as a TCP server on a free port; answers the port.
  std::uint16_t open_server(ChannelId id, const std::string& query = "") {
    // Port 0 lets the system choose a free port, which local_port reads back afterwards; the query
    // is appended as is, for example "?max_connections=2".
    open_ok(id, ChannelKind::TcpServer, "tcp://127.0.0.1:0" + query);
    // An opened server must publish connecting and then open for this channel, in that order,
    // before its port is read.
    EXPECT_EQ(next_state(id), ChannelState::connecting());
    EXPECT_EQ(next_state(id), ChannelState::open());
    return local_port(id);
  }
  /// Connects a client and waits for its joined event; answers the socket.
  Fd join(ChannelId id, std::uint16_t port, ClientId expected_client) {
    Fd client = tcp_connect(port);
    // The next peer event must be this client's Joined, so callers must join clients one at a time
    // and pass the ids in the order they are handed out.
    const auto joined = peers_.next();
    EXPECT_TRUE(joined);
    // Compared only when present, so a missing event fails the check above and is never
    // dereferenced.
    if (joined) {
      EXPECT_EQ(*joined,
                (PeerEvent{id, expected_client, local_text(client.get()), PeerAction::Joined}));
    }
    return client;
  }
};

TEST_F(Server, ClientsGetIncreasingIdsAndTheirDataCarriesTheirAddress) {
  const std::uint16_t port = open_server(1);
  Fd first = join(1, port, 1);
  Fd second = join(1, port, 2);

  write_all(first.get(), {1, 1});
  write_all(second.get(), {2, 2, 2});
  std::map<std::string, std::vector<std::uint8_t>> by_peer;
  // Loops until both clients' bytes have all arrived, because one write can be split over several
  // batches and the two clients' batches can come in either order.
  while (by_peer[local_text(first.get())].size() < 2 ||
         by_peer[local_text(second.get())].size() < 3) {
    const auto batch = rx_.next();
    ASSERT_HAS_VALUE(batch);
    // Frames of different clients are never mixed in one batch.
    const std::optional<std::string> peer = batch->frames.front().peer;
    for (const RxFrame& frame : batch->frames) {
      EXPECT_EQ(frame.peer, peer);
      ASSERT_HAS_VALUE(frame.peer);
      by_peer[*frame.peer].insert(by_peer[*frame.peer].end(), frame.bytes.begin(),
                                  frame.bytes.end());
    }
  }
  EXPECT_EQ(by_peer[local_text(first.get())], (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(by_peer[local_text(second.get())], (std::vector<std::uint8_t>{2, 2, 2}));

  const std::string first_addr = local_text(first.get());
  // Closing the client socket ends its stream, which must publish Left with the same id and
  // address that its Joined carried.
  first.reset();
  EXPECT_EQ(peers_.next(), (PeerEvent{1, 1, first_addr, PeerAction::Left}));
  const std::string second_addr = local_text(second.get());
  second.reset();
  EXPECT_EQ(peers_.next(), (PeerEvent{1, 2, second_addr, PeerAction::Left}));
  // Ids are never reused.
  Fd third = join(1, port, 3);
}

TEST_F(Server, ConnectionLimitHoldsANewClientBackUntilOneLeaves) {
  const std::uint16_t port = open_server(1, "?max_connections=2");
  Fd first = join(1, port, 1);
  Fd second = join(1, port, 2);
  Fd third = tcp_connect(port);  // completes in the listen queue, but is not accepted
  // This byte waits in the socket of the held-back client and must still be delivered once that
  // client is accepted.
  write_all(third.get(), {3});
  // Exactly this must not happen: wait with a clear margin and see nothing.
  EXPECT_EQ(peers_.next(test_support::quiet_window), std::nullopt);

  const std::string first_addr = local_text(first.get());
  // The first client leaving frees a slot, so the waiting connection is accepted as client 3 and
  // its earlier byte is published.
  first.reset();
  EXPECT_EQ(peers_.next(), (PeerEvent{1, 1, first_addr, PeerAction::Left}));
  EXPECT_EQ(peers_.next(), (PeerEvent{1, 3, local_text(third.get()), PeerAction::Joined}));
  EXPECT_EQ(received_bytes(1, 1), (std::vector<std::uint8_t>{3}));
}

TEST_F(Server, ClosingTheServerEndsEveryClientWithoutLeftEvents) {
  const std::uint16_t port = open_server(1);
  std::vector<Fd> clients;
  for (ClientId id = 1; id <= 3; ++id) clients.push_back(join(1, port, id));

  EXPECT_EQ(text_of(run(manager_->close(1))), "ok");
  for (const Fd& client : clients) EXPECT_TRUE(sees_end_of_stream(client.get()));
  EXPECT_EQ(next_state(1), ChannelState::closed());
  // Closing the channel publishes no Left events, so the peer queue stays empty.
  EXPECT_TRUE(peers_.drain().empty());
  // The listener is gone with the channel.
  Fd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A plain connect to the old port on loopback; a nonzero result shows that nothing listens there
  // any more.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(refused.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST_F(Server, DisconnectAnswersItsErrorsAndPublishesOneLeft) {
  Fd listener = tcp_listener();
  open_ok(2, ChannelKind::TcpClient, fmt::format("tcp://127.0.0.1:{}", port_of(listener.get())));
  Fd far = tcp_accept(listener.get());
  EXPECT_EQ(next_state(2), ChannelState::connecting());
  EXPECT_EQ(next_state(2), ChannelState::open());
  const std::uint16_t port = open_server(1);
  Fd client = join(1, port, 1);

  // Each failure has its own answer: a wrong channel kind, an unknown client and a channel that is
  // not open.
  EXPECT_EQ(text_of(run(manager_->disconnect(2, 1))),
            "endpoint protocol does not match channel kind TcpServer");
  EXPECT_EQ(text_of(run(manager_->disconnect(1, 5))), "client 5 not found on this channel");
  EXPECT_EQ(text_of(run(manager_->disconnect(7, 1))), "channel 7 is not open");

  EXPECT_EQ(text_of(run(manager_->disconnect(1, 1))), "ok");
  EXPECT_EQ(peers_.next(), (PeerEvent{1, 1, local_text(client.get()), PeerAction::Left}));
  EXPECT_TRUE(sees_end_of_stream(client.get()));
  // After an ok disconnect the id is gone, so a second disconnect and a send targeted at "1" both
  // fail.
  EXPECT_EQ(text_of(run(manager_->disconnect(1, 1))), "client 1 not found on this channel");
  EXPECT_EQ(send(1, {1}, "1"), "client 1 not found on this channel");
  EXPECT_TRUE(peers_.drain().empty());
}

TEST_F(Server, DisconnectRacingTheClientsOwnCloseGivesExactlyOneLeft) {
  const std::uint16_t port = open_server(1);
  // Twenty rounds to make the manager's disconnect race the client's own close; either side may
  // win, so both answers are accepted, but exactly one Left must follow.
  for (ClientId id = 1; id <= 20; ++id) {
    SCOPED_TRACE(id);
    Fd client = join(1, port, id);
    auto disconnected = start(manager_->disconnect(1, id));
    client.reset();
    const std::string answer = text_of(finish(disconnected));
    EXPECT_TRUE(answer == "ok" || answer == fmt::format("client {} not found on this channel", id))
        << answer;
    const auto left = peers_.next();
    ASSERT_HAS_VALUE(left);
    EXPECT_EQ(left->client_id, id);
    EXPECT_EQ(left->action, PeerAction::Left);
  }
  // A second left would have come by now, behind the last client's.
  Fd last = join(1, port, 21);
  // Joining client 21 consumed its Joined, so any duplicate Left from earlier rounds would already
  // be queued and visible here.
  EXPECT_TRUE(peers_.drain().empty());
}

TEST_F(Server, ClientThatConnectsAndClosesAtOnceJoinsThenLeaves) {
  const std::uint16_t port = open_server(1);
  {
    // The socket closes at the end of this block right after its write, so the server sees the
    // data and the end of stream almost at once.
    Fd client = join(1, port, 1);
    write_all(client.get(), {9});
  }
  EXPECT_EQ(received_bytes(1, 1), (std::vector<std::uint8_t>{9}));
  const auto left = peers_.next();
  ASSERT_HAS_VALUE(left);
  EXPECT_EQ(left->action, PeerAction::Left);
  // A later join proves the server kept accepting after that quick close.
  Fd next = join(1, port, 2);  // still accepting
}

}  // namespace
}  // namespace nuvex::debug_core

// The accept loop of a TCP server channel and the reader of each of its clients.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <nuvex/log/log.hpp>

#include "channel_tasks.hpp"
#include "client_outbox.hpp"

namespace nuvex::debug_core {

using core::CoreError;
using core::CoreErrorKind;

namespace {

using AcceptResult = Expected<transport::AcceptedClient, CoreError>;

/// One accept; co_spawn needs a result that can be made empty.
asio::awaitable<std::optional<AcceptResult>> accept_attempt(
    transport::TcpServerListener& listener) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await listener.accept();
}

/// Takes the client out of the map; publishes its `Left` only when this removal found it.
asio::awaitable<void> remove_client(ChannelId id, ClientId client, const std::string& addr,
                                    ClientMap& clients, const EventQueues& queues) {
  bool removed = false;
  {
    auto guard = co_await clients.lock.lock();
    removed = clients.clients.erase(client) > 0;
  }
  if (removed) queues.peer_events.send(PeerEvent{id, client, addr, PeerAction::Left});
}

}  // namespace

asio::awaitable<void> run_tcp_server_channel(ChannelId id, transport::TcpServerListener listener,
                                             std::shared_ptr<ClientMap> clients,
                                             runtime::CancellationToken token, EventQueues queues,
                                             asio::any_io_executor executor) {
  namespace ex = asio::experimental;
  const auto own_executor = co_await asio::this_coro::executor;
  for (;;) {
    // The accept itself is the second branch: when cancellation wins it is cancelled before it
    // takes a connection (a connection it took all the same is dropped unannounced). The token's
    // wait is bound to this task's strand, where the accept completes too: the group's
    // bookkeeping is not thread-safe.
    auto [order, cancel_error, accept_failure, accepted] =
        co_await ex::make_parallel_group(
            asio::bind_executor(own_executor, token.async_wait(ex::deferred)),
            asio::co_spawn(own_executor, accept_attempt(listener), ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)cancel_error;
    if (order[0] == 0 || token.is_cancelled()) co_return;
    if (accept_failure || !accepted) {
      accepted.emplace(unexpected(CoreError::other("tcp accept failed")));
    }
    if (!*accepted) {
      const CoreError& error = accepted->error();
      if (error.kind() == CoreErrorKind::Cancelled) continue;  // not ours: try again
      NUVEX_WARN(manager_log_target, fmt::format("tcp accept failed: {}", error.to_string()),
                 log::num("channel_id", id));
      publish_state(queues, id, ChannelState::error(error.to_string()));
      co_return;  // the listener closes with this frame; connected clients stay
    }

    transport::AcceptedClient& client = **accepted;
    std::string addr = transport::socket_address_text(client.connection.peer_addr());
    runtime::CancellationToken client_token;
    {
      auto guard = co_await clients->lock.lock();
      auto outbox = std::make_shared<ClientOutbox>(id, addr, client.connection.writer, client_token,
                                                   queues, executor);
      clients->clients.insert_or_assign(
          client.id, ServerClient{addr, client.connection.writer, client_token, std::move(outbox)});
    }
    queues.peer_events.send(PeerEvent{id, client.id, addr, PeerAction::Joined});
    runtime::spawn(executor, run_tcp_server_client(id, client.id, std::move(addr),
                                                   std::move(client.connection.reader), clients,
                                                   std::move(client_token), queues));
  }
}

asio::awaitable<void> run_tcp_server_client(ChannelId id, ClientId client, std::string addr,
                                            transport::TcpReader reader,
                                            std::shared_ptr<ClientMap> clients,
                                            runtime::CancellationToken token, EventQueues queues) {
  const std::optional<CoreError> ended =
      co_await receive_stream(id, reader, addr, token, queues, PendingOnCancel::publish);
  if (ended) {  // not a disconnect or close: the peer closed or the read failed
    NUVEX_DEBUG(manager_log_target, fmt::format("client read ended: {}", ended->to_string()),
                log::num("channel_id", id), log::num("client_id", client));
  }
  co_await remove_client(id, client, addr, *clients, queues);
}

}  // namespace nuvex::debug_core

// The open path: the transport of a channel's kind opened, and the channel's task started.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/options.hpp>

#include "channel_tasks.hpp"
#include "manager_impl.hpp"

namespace nuvex::debug_core {

using core::ChannelKind;
using core::ManagerError;

namespace {

/// An entry with a freshly started task.
ChannelEntry make_entry(std::string key, decltype(ChannelEntry::transport) transport,
                        runtime::CancellationToken token, runtime::TaskHandle task,
                        runtime::CancellationToken ended = {}) {
  // The ended token defaults to a fresh one that nothing else holds, so for TCP server and UDP
  // entries is_stale() turns true only once the task has finished.
  return ChannelEntry{std::move(key), std::move(transport), std::move(token), std::move(task),
                      std::move(ended)};
}

// Opens the port at once, without suspending; the handle is shared by the entry and the receive
// task.
asio::awaitable<Expected<ChannelEntry, ManagerError>> open_serial(ChannelManager::Impl& impl,
                                                                  std::string key,
                                                                  const core::Endpoint& endpoint,
                                                                  ChannelId id) {
  auto handle = transport::SerialHandle::open(endpoint, impl.runtime.executor(),
                                              impl.runtime.blocking_executor());
  // A serial failure is a core error, so it is wrapped as a transport error; the TCP opens below
  // hand their error on as it comes.
  if (!handle) co_return unexpected(ManagerError::transport(std::move(handle).error()));
  runtime::CancellationToken token;
  runtime::CancellationToken ended;
  // The task gets copies of both tokens and the entry keeps them too: a close cancels token, and
  // the task cancels ended when a read fails, which makes the entry stale before the error state
  // is published.
  auto task = runtime::spawn(impl.runtime.executor(),
                             run_serial_channel(id, *handle, token, ended, impl.queues));
  co_return make_entry(std::move(key), SerialEntry{*handle}, token, std::move(task), ended);
}

asio::awaitable<Expected<ChannelEntry, ManagerError>> open_tcp_client(
    ChannelManager::Impl& impl, std::string key, const core::Endpoint& endpoint, ChannelId id) {
  auto connection = co_await transport::connect(endpoint, impl.runtime.executor(),
                                                impl.runtime.blocking_executor());
  if (!connection) co_return unexpected(std::move(connection).error());
  runtime::CancellationToken token;
  runtime::CancellationToken ended;
  // The writer is copied out before the reader is moved into the task: the entry keeps the write
  // side for sends, and the task alone owns the read side.
  auto writer = connection->writer;
  auto task = runtime::spawn(
      impl.runtime.executor(),
      run_tcp_client_channel(id, std::move(connection->reader), token, ended, impl.queues));
  co_return make_entry(std::move(key), TcpClientEntry{std::move(writer)}, token, std::move(task),
                       ended);
}

asio::awaitable<Expected<ChannelEntry, ManagerError>> open_tcp_server(
    ChannelManager::Impl& impl, std::string key, const core::Endpoint& endpoint, ChannelId id) {
  auto listener = transport::listen(endpoint, impl.runtime.executor());
  if (!listener) co_return unexpected(std::move(listener).error());
  // Read here because the listener is moved into the accept loop just below and cannot be asked
  // afterwards.
  std::string local = listener->bound_address();
  // One map, held by both the entry and the accept loop, so sends see the clients the loop adds.
  auto clients = std::make_shared<ClientMap>();
  runtime::CancellationToken token;
  auto task = runtime::spawn(impl.runtime.executor(),
                             run_tcp_server_channel(id, std::move(*listener), clients, token,
                                                    impl.queues, impl.runtime.executor()));
  // No ended token is passed, so this channel counts as stale only once its accept loop has
  // finished.
  co_return make_entry(std::move(key), TcpServerEntry{std::move(local), std::move(clients)}, token,
                       std::move(task));
}

asio::awaitable<Expected<ChannelEntry, ManagerError>> open_udp(ChannelManager::Impl& impl,
                                                               std::string key,
                                                               const core::Endpoint& endpoint,
                                                               ChannelId id) {
  // Options are checked before any lookup or bind, so bad parameters fail the open without
  // touching the network.
  auto options = core::udp_options_from_params(endpoint.params);
  if (!options) co_return unexpected(std::move(options).error());
  std::optional<asio::ip::udp::endpoint> default_peer;
  // A peer given in the query is resolved now, so a bad peer fails the open before a socket is
  // bound; without it default_peer stays empty.
  if (const auto peer = endpoint.params.find("peer"); peer != endpoint.params.end()) {
    auto resolved = co_await resolve_send_target(peer->second, impl.runtime.blocking_executor());
    if (!resolved) co_return unexpected(std::move(resolved).error());
    default_peer = *resolved;
  }
  auto socket = co_await transport::UdpTransport::bind(endpoint, *options, impl.runtime.executor(),
                                                       impl.runtime.blocking_executor());
  if (!socket) co_return unexpected(ManagerError::transport(std::move(socket).error()));
  // The receive task records each datagram's source here under the record's own lock.
  auto last_sender = std::make_shared<LastSender>();
  runtime::CancellationToken token;
  // UDP gets no ended token: the receive task keeps looping after a failed receive and returns
  // only when token is cancelled.
  auto task = runtime::spawn(impl.runtime.executor(),
                             run_udp_channel(id, *socket, last_sender, token, impl.queues));
  co_return make_entry(std::move(key), UdpEntry{default_peer, *socket, std::move(last_sender)},
                       token, std::move(task));
}

}  // namespace

// Each kind has its own opener; all of them return the entry to register, with the channel task
// already running.
asio::awaitable<Expected<ChannelEntry, ManagerError>> open_transport(ChannelManager::Impl& impl,
                                                                     std::string key,
                                                                     const core::Endpoint& endpoint,
                                                                     ChannelId id,
                                                                     ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Serial: co_return co_await open_serial(impl, std::move(key), endpoint, id);
    case ChannelKind::TcpClient:
      co_return co_await open_tcp_client(impl, std::move(key), endpoint, id);
    case ChannelKind::TcpServer:
      co_return co_await open_tcp_server(impl, std::move(key), endpoint, id);
    // Udp leaves the switch and is opened after it, so every path ends in a co_return, and any
    // kind value not named in the switch is opened as UDP too.
    case ChannelKind::Udp: break;
  }
  co_return co_await open_udp(impl, std::move(key), endpoint, id);
}

}  // namespace nuvex::debug_core

// The manager's lifecycle operations: open, close, disconnect, local address, subscriptions.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/options.hpp>
#include <nuvex/log/log.hpp>

#include "channel_tasks.hpp"
#include "manager_impl.hpp"

namespace nuvex::debug_core {

using core::ChannelKind;
using core::CoreError;
using core::ManagerError;

namespace {

/// How long close lets a cancelled channel task end by itself before aborting it.
constexpr std::chrono::milliseconds task_exit_limit{500};

using EntryResult = Expected<ChannelEntry, ManagerError>;

/// Keeps an id reserved while its open runs, so a second open of the id answers
/// ChannelAlreadyOpen. An open that never finishes (its task aborted) still gives the id back.
class OpeningReservation {
 public:
  OpeningReservation(std::shared_ptr<Registry> registry, ChannelId id,
                     asio::any_io_executor executor)
      : registry_(std::move(registry)), id_(id), executor_(std::move(executor)) {}
  OpeningReservation(const OpeningReservation&) = delete;
  OpeningReservation& operator=(const OpeningReservation&) = delete;
  ~OpeningReservation() {
    if (!registry_) return;
    runtime::spawn(executor_,
                   [](std::shared_ptr<Registry> registry, ChannelId id) -> asio::awaitable<void> {
                     auto guard = co_await registry->lock.lock();
                     registry->opening.erase(id);
                   }(std::move(registry_), id_));
  }
  /// Called with the registry's write lock held: the reservation ends here.
  void release_locked() {
    registry_->opening.erase(id_);
    registry_.reset();
  }

 private:
  std::shared_ptr<Registry> registry_;
  ChannelId id_;
  asio::any_io_executor executor_;
};

/// An entry with a freshly started task.
ChannelEntry make_entry(std::string key, decltype(ChannelEntry::transport) transport,
                        runtime::CancellationToken token, runtime::TaskHandle task) {
  return ChannelEntry{std::move(key), std::move(transport), std::move(token), std::move(task)};
}

asio::awaitable<EntryResult> open_serial(ChannelManager::Impl& impl, std::string key,
                                         const core::Endpoint& endpoint, ChannelId id) {
  auto handle = transport::SerialHandle::open(endpoint, impl.runtime.executor(),
                                              impl.runtime.blocking_executor());
  if (!handle) co_return unexpected(ManagerError::transport(std::move(handle).error()));
  runtime::CancellationToken token;
  auto task =
      runtime::spawn(impl.runtime.executor(), run_serial_channel(id, *handle, token, impl.queues));
  co_return make_entry(std::move(key), SerialEntry{*handle}, token, std::move(task));
}

asio::awaitable<EntryResult> open_tcp_client(ChannelManager::Impl& impl, std::string key,
                                             const core::Endpoint& endpoint, ChannelId id) {
  auto connection = co_await transport::connect(endpoint, impl.runtime.executor(),
                                                impl.runtime.blocking_executor());
  if (!connection) co_return unexpected(std::move(connection).error());
  runtime::CancellationToken token;
  auto writer = connection->writer;
  auto task =
      runtime::spawn(impl.runtime.executor(),
                     run_tcp_client_channel(id, std::move(connection->reader), token, impl.queues));
  co_return make_entry(std::move(key), TcpClientEntry{std::move(writer)}, token, std::move(task));
}

asio::awaitable<EntryResult> open_tcp_server(ChannelManager::Impl& impl, std::string key,
                                             const core::Endpoint& endpoint, ChannelId id) {
  auto listener = transport::listen(endpoint, impl.runtime.executor());
  if (!listener) co_return unexpected(std::move(listener).error());
  std::string local = listener->bound_address();
  auto clients = std::make_shared<ClientMap>();
  runtime::CancellationToken token;
  auto task = runtime::spawn(impl.runtime.executor(),
                             run_tcp_server_channel(id, std::move(*listener), clients, token,
                                                    impl.queues, impl.runtime.executor()));
  co_return make_entry(std::move(key), TcpServerEntry{std::move(local), std::move(clients)}, token,
                       std::move(task));
}

asio::awaitable<EntryResult> open_udp(ChannelManager::Impl& impl, std::string key,
                                      const core::Endpoint& endpoint, ChannelId id) {
  auto options = core::udp_options_from_params(endpoint.params);
  if (!options) co_return unexpected(std::move(options).error());
  std::optional<asio::ip::udp::endpoint> default_peer;
  if (const auto peer = endpoint.params.find("peer"); peer != endpoint.params.end()) {
    auto resolved = co_await resolve_send_target(peer->second, impl.runtime.blocking_executor());
    if (!resolved) co_return unexpected(std::move(resolved).error());
    default_peer = *resolved;
  }
  auto socket = co_await transport::UdpTransport::bind(endpoint, *options, impl.runtime.executor(),
                                                       impl.runtime.blocking_executor());
  if (!socket) co_return unexpected(ManagerError::transport(std::move(socket).error()));
  auto last_sender = std::make_shared<LastSender>();
  runtime::CancellationToken token;
  auto task = runtime::spawn(impl.runtime.executor(),
                             run_udp_channel(id, *socket, last_sender, token, impl.queues));
  co_return make_entry(std::move(key), UdpEntry{default_peer, *socket, std::move(last_sender)},
                       token, std::move(task));
}

/// Opens the transport of `kind` and starts the channel's task.
asio::awaitable<EntryResult> open_transport(ChannelManager::Impl& impl, std::string key,
                                            const core::Endpoint& endpoint, ChannelId id,
                                            ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Serial: co_return co_await open_serial(impl, std::move(key), endpoint, id);
    case ChannelKind::TcpClient:
      co_return co_await open_tcp_client(impl, std::move(key), endpoint, id);
    case ChannelKind::TcpServer:
      co_return co_await open_tcp_server(impl, std::move(key), endpoint, id);
    case ChannelKind::Udp: break;
  }
  co_return co_await open_udp(impl, std::move(key), endpoint, id);
}

/// Stops an unregistered entry's task and shuts its transport down: the shared part of close
/// and of replacing a stale entry. Answers only a serial drain failure.
asio::awaitable<Expected<void, CoreError>> shut_down_entry(ChannelId id, ChannelEntry& entry) {
  entry.token.cancel();
  // A serial read or write held up by the device (flow control) ends now, without the port's
  // lock, so the drain below can take it.
  if (const auto* serial = std::get_if<SerialEntry>(&entry.transport)) serial->handle->interrupt();

  // Sockets first: a write stalled on a full socket must not hold anything up. Shutting the
  // sending side down takes no lock and makes such a write fail at once.
  if (const auto* client = std::get_if<TcpClientEntry>(&entry.transport)) {
    (void)client->connection->shutdown();
  }
  if (const auto* server = std::get_if<TcpServerEntry>(&entry.transport)) {
    auto guard = co_await server->clients->lock.lock();
    auto taken = std::move(server->clients->clients);
    server->clients->clients.clear();
    for (auto& [client_id, client] : taken) {
      client.token.cancel();
      (void)client.writer->shutdown();
    }
  }

  if (!co_await runtime::finished_within(entry.task, task_exit_limit)) {
    NUVEX_WARN(manager_log_target, "channel task did not exit in time, aborting",
               log::num("channel_id", id));
    entry.task.abort();
  }

  if (const auto* serial = std::get_if<SerialEntry>(&entry.transport)) {
    co_return co_await serial->handle->close();
  }
  co_return Expected<void, CoreError>{};
}

}  // namespace

// ---- private state ----

std::string endpoint_key(ChannelKind kind, const core::Endpoint& endpoint) {
  switch (kind) {
    case ChannelKind::Serial: return fmt::format("serial:{}", endpoint.host);
    case ChannelKind::TcpClient: return fmt::format("tcp+{}:{}", endpoint.host, endpoint.port);
    case ChannelKind::TcpServer: return fmt::format("tcp={}:{}", endpoint.host, endpoint.port);
    case ChannelKind::Udp: break;
  }
  return fmt::format("udp={}:{}", endpoint.host, endpoint.port);
}

void publish_state(const EventQueues& queues, ChannelId id, ChannelState state) {
  queues.state_events.send(StateEvent{id, std::move(state)});
}

ChannelManager::Impl::~Impl() {
  // Nobody else can reach the registry now; stop what still runs without waiting.
  for (auto& [id, entry] : registry->entries) {
    entry.token.cancel();
    if (const auto* server = std::get_if<TcpServerEntry>(&entry.transport)) {
      if (auto guard = server->clients->lock.try_lock()) {
        for (auto& [client_id, client] : server->clients->clients) client.token.cancel();
      }
    }
  }
}

asio::awaitable<bool> ChannelManager::Impl::is_registered(ChannelId id) {
  auto guard = co_await registry->lock.lock_shared();
  co_return registry->entries.contains(id);
}

EventQueues EventQueues::create() {
  return EventQueues{runtime::broadcast_channel<RxBatchEvent>(4096).first,
                     runtime::broadcast_channel<TxEvent>(4096).first,
                     runtime::broadcast_channel<StateEvent>(256).first,
                     runtime::broadcast_channel<PeerEvent>(1024).first,
                     runtime::broadcast_channel<ProgressEvent>(1024).first};
}

// ---- construction ----

std::shared_ptr<ChannelManager> ChannelManager::create(runtime::Runtime& runtime,
                                                       EventQueues queues) {
  return create(runtime, std::move(queues), &runtime::Interval::steady_now);
}

std::shared_ptr<ChannelManager> ChannelManager::create(runtime::Runtime& runtime,
                                                       EventQueues queues,
                                                       runtime::Interval::Clock clock) {
  return std::shared_ptr<ChannelManager>(
      new ChannelManager(runtime, std::move(queues), std::move(clock)));
}

ChannelManager::ChannelManager(runtime::Runtime& runtime, EventQueues queues,
                               runtime::Interval::Clock clock)
    : impl_(std::make_unique<Impl>(runtime, std::move(queues), std::move(clock))) {}

ChannelManager::~ChannelManager() = default;

// ---- open ----

asio::awaitable<ManagerResult> ChannelManager::open(ChannelId id, ChannelKind kind,
                                                    std::string uri) {
  auto endpoint = core::parse_endpoint(uri);
  if (!endpoint) co_return unexpected(ManagerError::transport(std::move(endpoint).error()));
  if (endpoint->protocol != core::required_protocol(kind)) {
    co_return unexpected(ManagerError::kind_mismatch(kind));
  }
  std::string key = endpoint_key(kind, *endpoint);

  Registry& registry = *impl_->registry;
  std::optional<ChannelEntry> stale;
  std::optional<OpeningReservation> reservation;
  std::optional<ManagerError> refused;
  {
    auto guard = co_await registry.lock.lock();
    const auto found = registry.entries.find(id);
    if (registry.opening.contains(id) ||
        (found != registry.entries.end() && !found->second.is_stale())) {
      co_return unexpected(ManagerError::channel_already_open(id));
    }
    if (found != registry.entries.end()) {
      stale.emplace(std::move(found->second));
      registry.entries.erase(found);
    }
    if (kind == ChannelKind::Serial) {
      for (const auto& [other_id, entry] : registry.entries) {
        if (entry.endpoint_key == key) refused = ManagerError::endpoint_in_use(key);
      }
      for (const auto& [other_id, opening_key] : registry.opening) {
        if (opening_key == key) refused = ManagerError::endpoint_in_use(key);
      }
    }
    if (!refused) {
      registry.opening.emplace(id, key);
      reservation.emplace(impl_->registry, id, impl_->runtime.executor());
    }
  }
  // A replaced stale entry may still hold clients, a device or a socket: shut it down as close
  // does, outside the registry lock and before the new transport opens.
  if (stale) (void)co_await shut_down_entry(id, *stale);
  if (refused) co_return unexpected(std::move(*refused));

  publish_state(impl_->queues, id, ChannelState::connecting());
  auto entry = co_await open_transport(*impl_, std::move(key), *endpoint, id, kind);
  {
    auto guard = co_await registry.lock.lock();
    reservation->release_locked();
    if (entry) registry.entries.insert_or_assign(id, std::move(*entry));
  }
  if (!entry) {
    publish_state(impl_->queues, id, ChannelState::error(entry.error().to_string()));
    co_return unexpected(std::move(entry).error());
  }
  publish_state(impl_->queues, id, ChannelState::open());
  co_return ManagerResult{};
}

// ---- close ----

asio::awaitable<ManagerResult> ChannelManager::close(ChannelId id) {
  co_await stop_sequence(id);
  co_await impl_->file_tasks.take_and_abort(id);

  std::optional<ChannelEntry> entry;
  {
    auto guard = co_await impl_->registry->lock.lock();
    const auto found = impl_->registry->entries.find(id);
    if (found != impl_->registry->entries.end()) {
      entry.emplace(std::move(found->second));
      impl_->registry->entries.erase(found);
    }
  }
  if (!entry) co_return unexpected(ManagerError::channel_not_open(id));

  auto shut = co_await shut_down_entry(id, *entry);
  // The channel is gone whatever the drain did, so the page must see it closed.
  publish_state(impl_->queues, id, ChannelState::closed());
  if (!shut) co_return unexpected(ManagerError::transport(std::move(shut).error()));
  co_return ManagerResult{};
}

// ---- disconnect ----

asio::awaitable<ManagerResult> ChannelManager::disconnect(ChannelId id, ClientId client) {
  std::shared_ptr<ClientMap> clients;
  {
    auto guard = co_await impl_->registry->lock.lock_shared();
    const auto found = impl_->registry->entries.find(id);
    if (found == impl_->registry->entries.end()) {
      co_return unexpected(ManagerError::channel_not_open(id));
    }
    const auto* server = std::get_if<TcpServerEntry>(&found->second.transport);
    if (!server) co_return unexpected(ManagerError::kind_mismatch(ChannelKind::TcpServer));
    clients = server->clients;
  }

  std::optional<ServerClient> removed;
  {
    auto guard = co_await clients->lock.lock();
    const auto found = clients->clients.find(client);
    if (found == clients->clients.end()) {
      co_return unexpected(ManagerError::client_not_found(client));
    }
    removed.emplace(std::move(found->second));
    clients->clients.erase(found);
  }
  removed->token.cancel();
  // Takes no lock: a write stalled on this client fails at once instead of holding us up.
  (void)removed->writer->shutdown();
  impl_->queues.peer_events.send(PeerEvent{id, client, removed->addr, PeerAction::Left});
  co_return ManagerResult{};
}

// ---- local address ----

asio::awaitable<std::optional<std::string>> ChannelManager::local_addr(ChannelId id) {
  std::optional<decltype(ChannelEntry::transport)> transport;
  {
    auto guard = co_await impl_->registry->lock.lock_shared();
    const auto found = impl_->registry->entries.find(id);
    if (found == impl_->registry->entries.end()) co_return std::nullopt;
    transport = found->second.transport;
  }
  if (const auto* serial = std::get_if<SerialEntry>(&*transport)) {
    co_return serial->handle->port_name();
  }
  if (const auto* client = std::get_if<TcpClientEntry>(&*transport)) {
    co_return transport::socket_address_text(client->connection->local_addr());
  }
  if (const auto* server = std::get_if<TcpServerEntry>(&*transport)) co_return server->local_addr;
  auto local = std::get<UdpEntry>(*transport).socket->local_addr();
  if (!local) co_return std::nullopt;
  co_return transport::udp_address_text(*local);
}

// ---- subscriptions ----

runtime::BroadcastReceiver<RxBatchEvent> ChannelManager::subscribe_rx() {
  return impl_->queues.rx_events.subscribe();
}
runtime::BroadcastReceiver<TxEvent> ChannelManager::subscribe_tx() {
  return impl_->queues.tx_events.subscribe();
}
runtime::BroadcastReceiver<StateEvent> ChannelManager::subscribe_state() {
  return impl_->queues.state_events.subscribe();
}
runtime::BroadcastReceiver<PeerEvent> ChannelManager::subscribe_peer() {
  return impl_->queues.peer_events.subscribe();
}
runtime::BroadcastReceiver<ProgressEvent> ChannelManager::subscribe_progress() {
  return impl_->queues.progress_events.subscribe();
}

}  // namespace nuvex::debug_core

// The manager's lifecycle operations: open, close, disconnect, local address, subscriptions.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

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
/// ChannelAlreadyOpen and a close of the id can end the open. An open that never finishes (its
/// task aborted) still gives the id back.
class OpeningReservation {
 public:
  OpeningReservation(std::shared_ptr<Registry> registry, ChannelId id, Opening opening,
                     asio::any_io_executor executor)
      : registry_(std::move(registry)),
        id_(id),
        opening_(std::move(opening)),
        executor_(std::move(executor)) {}
  OpeningReservation(const OpeningReservation&) = delete;
  OpeningReservation& operator=(const OpeningReservation&) = delete;
  ~OpeningReservation() {
    if (registry_) {
      runtime::spawn(executor_,
                     [](std::shared_ptr<Registry> registry, ChannelId id,
                        runtime::CancellationToken ended) -> asio::awaitable<void> {
                       auto guard = co_await registry->lock.lock();
                       registry->opening.erase(id);
                       ended.cancel();
                     }(std::move(registry_), id_, opening_.ended));
      return;
    }
    opening_.ended.cancel();
  }
  /// Called with the registry's write lock held: the id is no longer reserved.
  void release_locked() {
    registry_->opening.erase(id_);
    registry_.reset();
  }
  /// Cancelled once a close of the id has come.
  const runtime::CancellationToken& closed() const noexcept { return opening_.closed; }

 private:
  std::shared_ptr<Registry> registry_;
  ChannelId id_;
  Opening opening_;
  asio::any_io_executor executor_;
};

/// What a close answers an open it ended.
ManagerError closed_while_connecting(ChannelId id) {
  return ManagerError::transport(
      CoreError::cancelled(fmt::format("channel {} was closed while connecting", id)));
}

/// True when `token` is cancelled within `limit`.
asio::awaitable<bool> cancelled_within(const runtime::CancellationToken& token,
                                       std::chrono::steady_clock::duration limit) {
  namespace ex = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The token's wait is bound to this strand, where the timer completes too: the group's
  // bookkeeping is not thread-safe.
  auto [order, token_error, timer_error] =
      co_await ex::make_parallel_group(
          asio::bind_executor(executor, token.async_wait(ex::deferred)),
          timer.async_wait(ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)token_error;
  (void)timer_error;
  co_return order[0] == 0 || token.is_cancelled();
}

/// open_transport in a form co_spawn can run: its result can be made empty.
asio::awaitable<std::optional<EntryResult>> open_transport_attempt(ChannelManager::Impl& impl,
                                                                   std::string key,
                                                                   const core::Endpoint& endpoint,
                                                                   ChannelId id, ChannelKind kind) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await open_transport(impl, std::move(key), endpoint, id, kind);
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

/// Opens the transport as open_transport does, unless `closed` is cancelled first (a close of
/// the channel while it connects), which cancels the attempt. Whatever the attempt opened all
/// the same is answered too: the caller, which looks at `closed` once more under the registry
/// lock, shuts it down.
asio::awaitable<EntryResult> open_unless_closed(ChannelManager::Impl& impl, std::string key,
                                                const core::Endpoint& endpoint, ChannelId id,
                                                ChannelKind kind,
                                                const runtime::CancellationToken& closed) {
  if (closed.is_cancelled()) co_return unexpected(closed_while_connecting(id));
  namespace ex = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  // The token's wait is bound to this strand, where the attempt completes too: the group's
  // bookkeeping is not thread-safe.
  auto [order, closed_error, failure, opened] =
      co_await ex::make_parallel_group(
          asio::bind_executor(executor, closed.async_wait(ex::deferred)),
          asio::co_spawn(executor, open_transport_attempt(impl, std::move(key), endpoint, id, kind),
                         ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)closed_error;
  if (opened) co_return std::move(*opened);
  if (failure && !closed.is_cancelled()) std::rethrow_exception(failure);
  co_return unexpected(closed_while_connecting(id));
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

namespace {

// What a received batch holds in memory: its bytes, with a little for each frame's record.
std::size_t rx_batch_bytes(const RxBatchEvent& batch) {
  std::size_t total = sizeof(RxBatchEvent);
  for (const RxFrame& frame : batch.frames) total += sizeof(RxFrame) + frame.bytes.size();
  return total;
}

}  // namespace

EventQueues EventQueues::create(std::size_t rx_ring_bytes) {
  return EventQueues{
      runtime::broadcast_channel<RxBatchEvent>(4096, rx_ring_bytes, &rx_batch_bytes).first,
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
      for (const auto& [other_id, opening] : registry.opening) {
        if (opening.endpoint_key == key) refused = ManagerError::endpoint_in_use(key);
      }
    }
    if (!refused) {
      Opening opening{key, runtime::CancellationToken(), runtime::CancellationToken()};
      registry.opening.emplace(id, opening);
      reservation.emplace(impl_->registry, id, std::move(opening), impl_->runtime.executor());
      // Under the lock: a close, which finds the reservation only under it, publishes its
      // Closed after this.
      publish_state(impl_->queues, id, ChannelState::connecting());
    }
  }
  // A replaced stale entry may still hold clients, a device or a socket: shut it down as close
  // does, outside the registry lock and before the new transport opens.
  if (stale) (void)co_await shut_down_entry(id, *stale);
  if (refused) co_return unexpected(std::move(*refused));

  auto entry = co_await open_unless_closed(*impl_, std::move(key), *endpoint, id, kind,
                                           reservation->closed());
  bool closed = false;
  {
    auto guard = co_await registry.lock.lock();
    closed = reservation->closed().is_cancelled();
    reservation->release_locked();
    if (entry && !closed) {
      registry.entries.insert_or_assign(id, std::move(*entry));
      // Under the lock, as Connecting: a close that finds the entry publishes Closed after it.
      publish_state(impl_->queues, id, ChannelState::open());
    }
  }
  if (closed) {
    // The close publishes Closed once this open has ended (`reservation` going), so nothing of
    // this open is published any more.
    if (entry) (void)co_await shut_down_entry(id, *entry);
    co_return unexpected(closed_while_connecting(id));
  }
  if (!entry) {
    publish_state(impl_->queues, id, ChannelState::error(entry.error().to_string()));
    co_return unexpected(std::move(entry).error());
  }
  co_return ManagerResult{};
}

// ---- close ----

asio::awaitable<ManagerResult> ChannelManager::close(ChannelId id) {
  co_await stop_sequence(id);
  co_await impl_->file_tasks.take_and_abort(id);

  std::optional<ChannelEntry> entry;
  std::optional<Opening> opening;
  {
    auto guard = co_await impl_->registry->lock.lock();
    const auto found = impl_->registry->entries.find(id);
    if (found != impl_->registry->entries.end()) {
      entry.emplace(std::move(found->second));
      impl_->registry->entries.erase(found);
    } else if (const auto pending = impl_->registry->opening.find(id);
               pending != impl_->registry->opening.end()) {
      opening = pending->second;
      opening->closed.cancel();
    }
  }
  if (opening) {
    // A channel still connecting: its open gives up, registers nothing and answers that it was
    // closed. Closed follows once the open has let go of what it had opened, within the same
    // limit as a channel task's end.
    (void)co_await cancelled_within(opening->ended, task_exit_limit);
    publish_state(impl_->queues, id, ChannelState::closed());
    co_return ManagerResult{};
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

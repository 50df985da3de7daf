// The write path: one payload through a registered channel, one TxEvent per successful write.

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <nuvex/base/decimal.hpp>
#include <nuvex/base/utf8.hpp>
#include <nuvex/log/log.hpp>

#include "client_outbox.hpp"
#include "manager_impl.hpp"

namespace nuvex::debug_core {

using core::CoreError;
using core::ManagerError;

namespace {

/// What a send needs of an entry, copied out under the registry's read lock.
struct SendHandle {
  std::variant<SerialEntry, TcpClientEntry, TcpServerEntry, UdpEntry> transport;
  runtime::CancellationToken token;
};

/// One snapshot entry of a TCP server send.
struct ClientSnapshot {
  ClientId id = 0;
  std::string addr;
  std::shared_ptr<transport::TcpWriter> writer;
  std::shared_ptr<ClientOutbox> outbox;
};

using SerialWriteResult = Expected<std::size_t, CoreError>;

/// One serial write; co_spawn needs a result that can be made empty.
asio::awaitable<std::optional<SerialWriteResult>> serial_write_attempt(
    std::shared_ptr<transport::SerialHandle> handle, std::span<const std::uint8_t> bytes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await handle->write(bytes);
}

/// One serial write that gives up once the channel's token is cancelled: a write waiting for
/// a device that takes nothing would otherwise keep the port's lock, and close's drain with it,
/// forever.
asio::awaitable<SerialWriteResult> serial_write(
    const std::shared_ptr<transport::SerialHandle>& handle, const runtime::CancellationToken& token,
    std::span<const std::uint8_t> bytes) {
  namespace ex = asio::experimental;
  const auto executor = co_await asio::this_coro::executor;
  // The token's wait is bound to this task's strand, where the write completes too: the
  // group's bookkeeping is not thread-safe.
  auto [order, cancel_error, failure, written] =
      co_await ex::make_parallel_group(
          asio::bind_executor(executor, token.async_wait(ex::deferred)),
          asio::co_spawn(executor, serial_write_attempt(handle, bytes), ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)cancel_error;
  if (failure || !written) {
    co_return unexpected(
        CoreError::cancelled(fmt::format("serial write on {}", handle->port_name())));
  }
  co_return std::move(*written);
}

asio::awaitable<ManagerResult> send_serial(const EventQueues& queues, ChannelId id,
                                           const SerialEntry& entry,
                                           const runtime::CancellationToken& token,
                                           const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto result = co_await serial_write(entry.handle, token, std::span(bytes).subspan(written));
    if (!result) co_return unexpected(ManagerError::transport(std::move(result).error()));
    if (*result == 0) {
      co_return unexpected(
          ManagerError::transport(CoreError::connection_closed("serial write returned 0 bytes")));
    }
    written += *result;
  }
  publish_tx(queues, id, std::nullopt, bytes);
  co_return ManagerResult{};
}

asio::awaitable<ManagerResult> send_tcp_client(const EventQueues& queues, ChannelId id,
                                               const TcpClientEntry& entry,
                                               const std::vector<std::uint8_t>& bytes) {
  auto written = co_await transport::stream_write(*entry.connection, bytes);
  if (!written) co_return unexpected(ManagerError::transport(std::move(written).error()));
  publish_tx(queues, id, std::nullopt, bytes);
  co_return ManagerResult{};
}

/// A send to one named client: written at once through its writer, and its own answer.
asio::awaitable<ManagerResult> send_tcp_server_client(const EventQueues& queues, ChannelId id,
                                                      const ClientSnapshot& client,
                                                      const std::vector<std::uint8_t>& bytes) {
  auto written = co_await transport::stream_write(*client.writer, bytes);
  if (written) {
    publish_tx(queues, id, client.addr, bytes);
    co_return ManagerResult{};
  }
  warn_client_write_failed(id, client.addr, written.error().to_string());
  co_return unexpected(ManagerError::transport(std::move(written).error()));
}

/// A send to all: the payload is queued for every client (shared, not copied), and the send
/// goes on once one client has written it or every write has ended. A client that cannot take
/// it counts as that client's failed write; the send succeeds whatever the clients did.
asio::awaitable<ManagerResult> send_tcp_server_all(ChannelId id, ClientMap& clients,
                                                   const std::vector<ClientSnapshot>& snapshot,
                                                   std::vector<std::uint8_t> bytes) {
  if (snapshot.empty()) co_return ManagerResult{};
  const SharedPayload payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const auto wait = std::make_shared<BroadcastWait>();
  std::optional<runtime::MutexGuard> turn = clients.broadcast.try_lock();
  if (!turn) turn.emplace(co_await clients.broadcast.lock());
  for (const ClientSnapshot& client : snapshot) {
    if (auto refused = client.outbox->offer(payload, wait)) {
      warn_client_write_failed(id, client.addr, *refused);
    }
  }
  wait->finished(false);  // done queuing
  co_await wait->wait();
  co_return ManagerResult{};
}

asio::awaitable<ManagerResult> send_tcp_server(const EventQueues& queues, ChannelId id,
                                               const TcpServerEntry& entry,
                                               std::vector<std::uint8_t> bytes,
                                               const std::optional<std::string>& target) {
  auto chosen = parse_client_target(target);
  if (!chosen) co_return unexpected(std::move(chosen).error());
  const auto& named = *chosen;  // none: every client

  std::vector<ClientSnapshot> snapshot;
  {
    auto guard = co_await entry.clients->lock.lock_shared();
    if (named) {
      const auto found = entry.clients->clients.find(*named);
      if (found == entry.clients->clients.end()) {
        co_return unexpected(ManagerError::client_not_found(*named));
      }
      snapshot.push_back(
          {found->first, found->second.addr, found->second.writer, found->second.outbox});
    } else {
      snapshot.reserve(entry.clients->clients.size());
      for (const auto& [client_id, client] : entry.clients->clients) {
        snapshot.push_back({client_id, client.addr, client.writer, client.outbox});
      }
    }
  }

  if (*chosen) co_return co_await send_tcp_server_client(queues, id, snapshot.front(), bytes);
  co_return co_await send_tcp_server_all(id, *entry.clients, snapshot, std::move(bytes));
}

/// Where a UDP send goes: the trimmed target resolved, else the default peer, else the most
/// recent sender; NoSendTarget when there is none of them.
asio::awaitable<Expected<asio::ip::udp::endpoint, ManagerError>> udp_destination(
    runtime::Runtime& runtime, const UdpEntry& entry, const std::optional<std::string>& target) {
  const std::string_view trimmed = target ? base::trim_unicode_space(*target) : std::string_view{};
  if (!trimmed.empty()) {
    co_return co_await resolve_send_target(std::string(trimmed), runtime.blocking_executor());
  }
  std::optional<asio::ip::udp::endpoint> last;
  {
    std::optional<runtime::MutexGuard> guard = entry.last_sender->lock.try_lock();
    if (!guard) guard.emplace(co_await entry.last_sender->lock.lock());
    last = entry.last_sender->address;
  }
  const auto destination = entry.default_peer ? entry.default_peer : last;
  if (!destination) co_return unexpected(ManagerError::no_send_target());
  co_return *destination;
}

/// Fails as a send to the named client would when it is not connected.
asio::awaitable<ManagerResult> check_named_client(const TcpServerEntry& entry, ClientId client) {
  auto guard = co_await entry.clients->lock.lock_shared();
  if (!entry.clients->clients.contains(client)) {
    co_return unexpected(ManagerError::client_not_found(client));
  }
  co_return ManagerResult{};
}

asio::awaitable<ManagerResult> send_udp(runtime::Runtime& runtime, const EventQueues& queues,
                                        ChannelId id, const UdpEntry& entry,
                                        const std::vector<std::uint8_t>& bytes,
                                        const std::optional<std::string>& target) {
  auto destination = co_await udp_destination(runtime, entry, target);
  if (!destination) co_return unexpected(std::move(destination).error());

  auto sent = co_await entry.socket->send_to(bytes, *destination);
  if (!sent) co_return unexpected(ManagerError::transport(std::move(sent).error()));
  publish_tx(queues, id, transport::udp_address_text(*destination), bytes);
  co_return ManagerResult{};
}

}  // namespace

void publish_tx(const EventQueues& queues, ChannelId id, std::optional<std::string> peer,
                const std::vector<std::uint8_t>& bytes) {
  // Nobody listening: skip the copy of the payload.
  if (queues.tx_events.receiver_count() == 0) return;
  queues.tx_events.send(TxEvent{id, at_ms_now(), std::move(peer), bytes});
}

void warn_client_write_failed(ChannelId id, std::string_view addr, std::string_view reason) {
  NUVEX_WARN(manager_log_target, fmt::format("tcp server write failed: {}", reason),
             log::num("channel_id", id), log::text("addr", addr));
}

ManagerError invalid_client_target(std::string target) {
  return ManagerError::invalid_send_target(std::move(target), "expect client id or 'all'");
}

Expected<std::optional<ClientId>, ManagerError> parse_client_target(
    const std::optional<std::string>& target) {
  if (!target || *target == "all") return std::optional<ClientId>();
  const auto value = base::parse_decimal(*target, std::numeric_limits<ClientId>::max());
  if (!value) return unexpected(invalid_client_target(*target));
  return std::optional<ClientId>(static_cast<ClientId>(*value));
}

asio::awaitable<Expected<asio::ip::udp::endpoint, ManagerError>> resolve_send_target(
    std::string target, asio::any_io_executor blocking) {
  auto resolved = co_await transport::resolve_udp_target(target, std::move(blocking));
  if (!resolved) {
    co_return unexpected(
        ManagerError::invalid_send_target(std::move(target), std::move(resolved).error()));
  }
  co_return *resolved;
}

namespace {

/// What a send copies out of the registry for channel `id`; none when it is not registered.
asio::awaitable<std::optional<SendHandle>> send_handle(ChannelManager::Impl& impl, ChannelId id) {
  auto guard = co_await impl.registry->lock.lock_shared();
  const auto found = impl.registry->entries.find(id);
  if (found == impl.registry->entries.end()) co_return std::nullopt;
  co_return SendHandle{found->second.transport, found->second.token};
}

}  // namespace

asio::awaitable<ManagerResult> check_send_target(ChannelManager::Impl& impl, ChannelId id,
                                                 const std::optional<std::string>& target) {
  const std::optional<SendHandle> handle = co_await send_handle(impl, id);
  if (!handle) co_return unexpected(ManagerError::channel_not_open(id));
  if (const auto* server = std::get_if<TcpServerEntry>(&handle->transport)) {
    auto chosen = parse_client_target(target);
    if (!chosen) co_return unexpected(std::move(chosen).error());
    if (const auto& named = *chosen) co_return co_await check_named_client(*server, *named);
  }
  if (const auto* udp = std::get_if<UdpEntry>(&handle->transport)) {
    auto destination = co_await udp_destination(impl.runtime, *udp, target);
    if (!destination) co_return unexpected(std::move(destination).error());
  }
  co_return ManagerResult{};
}

asio::awaitable<ManagerResult> ChannelManager::send(ChannelId id, std::vector<std::uint8_t> bytes,
                                                    std::optional<std::string> target) {
  const std::optional<SendHandle> handle = co_await send_handle(*impl_, id);
  if (!handle) co_return unexpected(ManagerError::channel_not_open(id));

  const EventQueues& queues = impl_->queues;
  if (const auto* serial = std::get_if<SerialEntry>(&handle->transport)) {
    co_return co_await send_serial(queues, id, *serial, handle->token, bytes);
  }
  if (const auto* client = std::get_if<TcpClientEntry>(&handle->transport)) {
    co_return co_await send_tcp_client(queues, id, *client, bytes);
  }
  if (const auto* server = std::get_if<TcpServerEntry>(&handle->transport)) {
    co_return co_await send_tcp_server(queues, id, *server, std::move(bytes), target);
  }
  co_return co_await send_udp(impl_->runtime, queues, id, std::get<UdpEntry>(handle->transport),
                              bytes, target);
}

}  // namespace nuvex::debug_core

#pragma once
// The manager's private state: the registry of open channels with their transports and tasks,
// the two send-task maps, the queues and the runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <asio.hpp>

#include <nuvex/core/channel_kind.hpp>
#include <nuvex/core/endpoint.hpp>
#include <nuvex/core/error.hpp>
#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/runtime/async_rwlock.hpp>
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/interval.hpp>
#include <nuvex/runtime/runtime.hpp>
#include <nuvex/runtime/task.hpp>
#include <nuvex/transport/datagram.hpp>
#include <nuvex/transport/serial.hpp>
#include <nuvex/transport/stream.hpp>

#include "send_tasks.hpp"

namespace nuvex::debug_core {

/// The log target of the manager and its tasks.
inline constexpr const char* manager_log_target = "nuvex_debug_core::manager";

class ClientOutbox;

/// One client of a TCP server channel.
struct ServerClient {
  std::string addr;                              ///< the client's socket address text
  std::shared_ptr<transport::TcpWriter> writer;  ///< write side; its own lock keeps writes whole
  runtime::CancellationToken token;              ///< the client's own token, shared with its reader
  std::shared_ptr<ClientOutbox> outbox;          ///< what sends to all left for it (same writer)
};

/// The clients of one TCP server channel, shared by the entry, the accept loop and the readers.
struct ClientMap {
  runtime::AsyncRwLock lock;
  std::unordered_map<core::ClientId, ServerClient> clients;  // guarded by lock
  /// Held by a send to all from queuing its payload until one client has written it, so such
  /// sends reach the clients in one order and run no further ahead than the fastest client.
  /// Taken after `lock` is released; no other lock is taken while it is held.
  runtime::AsyncMutex broadcast;
};

/// The source of the most recent datagram of a UDP channel.
struct LastSender {
  runtime::AsyncMutex lock;
  std::optional<asio::ip::udp::endpoint> address;  // guarded by lock
};

/// A serial channel's transport.
struct SerialEntry {
  std::shared_ptr<transport::SerialHandle> handle;  ///< shared with the receive task
};

/// A TCP client channel's transport (the receive task owns the read side).
struct TcpClientEntry {
  std::shared_ptr<transport::TcpWriter> connection;
};

/// A TCP server channel's transport (the accept loop owns the listener).
struct TcpServerEntry {
  std::string local_addr;              ///< the bound address, read once at open
  std::shared_ptr<ClientMap> clients;  ///< shared with the accept loop and the readers
};

/// A UDP channel's transport.
struct UdpEntry {
  std::optional<asio::ip::udp::endpoint> default_peer;  ///< from the query key `peer`
  std::shared_ptr<transport::UdpTransport> socket;      ///< shared with the receive task
  std::shared_ptr<LastSender> last_sender;              ///< written by the receive task
};

/// The registry record of one channel; the variant's index follows core::ChannelKind.
struct ChannelEntry {
  std::string endpoint_key;
  std::variant<SerialEntry, TcpClientEntry, TcpServerEntry, UdpEntry> transport;
  runtime::CancellationToken token;  ///< the channel task's token
  runtime::TaskHandle task;          ///< the channel task
  /// Cancelled by a channel task that ends by itself just before it publishes the state it ends
  /// in, so an open that follows that state at once finds the entry stale, not still open.
  runtime::CancellationToken ended;

  /// The channel's kind.
  core::ChannelKind kind() const noexcept {
    return static_cast<core::ChannelKind>(transport.index());
  }
  /// True once the channel's task has ended by itself (or was aborted). Replacing a stale entry
  /// still waits for its task to finish (shut_down_entry).
  bool is_stale() const noexcept { return ended.is_cancelled() || task.is_finished(); }
};

/// An open in progress: the endpoint key it reserves, and how a close during it ends it.
struct Opening {
  std::string endpoint_key;
  /// Cancelled by a close of the id while the open runs: the open then gives up its transport,
  /// registers nothing, publishes nothing more and answers that the channel was closed.
  runtime::CancellationToken closed;
  /// Cancelled by the open once it has ended, whatever it did; a close waits for it.
  runtime::CancellationToken ended;
};

/// The registered channels, and the opens in progress.
struct Registry {
  runtime::AsyncRwLock lock;
  std::unordered_map<core::ChannelId, ChannelEntry> entries;  // guarded by lock
  std::unordered_map<core::ChannelId, Opening> opening;       // guarded by lock
};

/// The identity text of a channel's endpoint: "serial:{}", "tcp+{}:{}", "tcp={}:{}", "udp={}:{}".
std::string endpoint_key(core::ChannelKind kind, const core::Endpoint& endpoint);

/// The private state of a ChannelManager.
struct ChannelManager::Impl {
  Impl(runtime::Runtime& runtime_, EventQueues queues_, runtime::Interval::Clock clock_)
      : runtime(runtime_), queues(std::move(queues_)), clock(std::move(clock_)) {}
  ~Impl();

  runtime::Runtime& runtime;
  EventQueues queues;
  /// The clock of the loop and sequence intervals (a test may inject one).
  runtime::Interval::Clock clock;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  SendTasks sequence_tasks;
  SendTasks file_tasks;

  /// True while `id` is registered (live or stale), checked under the registry's read lock.
  asio::awaitable<bool> is_registered(core::ChannelId id);
};

/// Publishes a channel's new state; never fails.
void publish_state(const EventQueues& queues, core::ChannelId id, ChannelState state);

/// Publishes one TxEvent for a successful write; never fails.
void publish_tx(const EventQueues& queues, core::ChannelId id, std::optional<std::string> peer,
                const std::vector<std::uint8_t>& bytes);

/// Logs a TCP server client's write that failed or was refused.
void warn_client_write_failed(core::ChannelId id, std::string_view addr, std::string_view reason);

/// Opens the transport of `kind` and starts the channel's task: the entry to register.
asio::awaitable<Expected<ChannelEntry, core::ManagerError>> open_transport(
    ChannelManager::Impl& impl, std::string key, const core::Endpoint& endpoint, core::ChannelId id,
    core::ChannelKind kind);

/// Resolves a UDP send target (already trimmed): a socket address literal, else the first
/// address of a host lookup on the blocking pool; InvalidSendTarget otherwise.
asio::awaitable<Expected<asio::ip::udp::endpoint, core::ManagerError>> resolve_send_target(
    std::string target, asio::any_io_executor blocking);

/// Fails as a send with `target` on channel `id` would before writing anything: the channel not
/// registered, a TCP server target that is no client id or names a client not connected, or a
/// UDP target that does not resolve or no destination at all (NoSendTarget). Writes nothing.
asio::awaitable<Expected<void, core::ManagerError>> check_send_target(
    ChannelManager::Impl& impl, core::ChannelId id, const std::optional<std::string>& target);

/// The InvalidSendTarget of a TCP server target that is neither "all" nor a client id.
core::ManagerError invalid_client_target(std::string target);

/// Reads a TCP server client target: none for "all" or absent, the id otherwise; or the
/// InvalidSendTarget error.
Expected<std::optional<core::ClientId>, core::ManagerError> parse_client_target(
    const std::optional<std::string>& target);

}  // namespace nuvex::debug_core

#pragma once
// The single owner of every open channel: registry, timed and file sends, five event queues.
//
// Every operation is a coroutine that may run on any runtime worker at the same time as any
// other. Each is awaited from a strand (a spawned task, as the backend runs its commands): the
// waits an operation races against each other, such as a connect against a close, complete on
// the awaiting coroutine's executor, and their cancellation is only safe on one strand.
// Failures are answered as ManagerError values; nothing here throws to the caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include <nuvex/base/expected.hpp>
#include <nuvex/core/channel_kind.hpp>
#include <nuvex/core/error.hpp>
#include <nuvex/debug_core/events.hpp>
#include <nuvex/runtime/broadcast.hpp>
#include <nuvex/runtime/interval.hpp>
#include <nuvex/runtime/runtime.hpp>

namespace nuvex::debug_core {

/// The bytes the received-data queue holds at most for a receiver that fell behind, unless its
/// host asks for another bound: under a second of a fast stream, so a flood costs bounded memory.
inline constexpr std::size_t default_rx_ring_bytes = std::size_t{32} << 20;

/// The senders of the five event queues, in the order they are created.
struct EventQueues {
  runtime::BroadcastSender<RxBatchEvent> rx_events;   ///< received data, 4096 and a byte bound
  runtime::BroadcastSender<TxEvent> tx_events;        ///< sent data, capacity 4096
  runtime::BroadcastSender<StateEvent> state_events;  ///< channel states, capacity 256
  runtime::BroadcastSender<PeerEvent> peer_events;    ///< clients joined/left, capacity 1024
  runtime::BroadcastSender<ProgressEvent> progress_events;  ///< file-send progress, capacity 1024

  /// Creates the five queues with their capacities, the received data's batches holding at most
  /// `rx_ring_bytes` together; the receiver each comes with is dropped at once, so records
  /// published before anybody subscribes are lost.
  static EventQueues create(std::size_t rx_ring_bytes = default_rx_ring_bytes);
};

using ManagerResult = Expected<void, core::ManagerError>;

/// The most bytes that sends to "all" of a TCP server channel leave waiting for one client:
/// such a send goes on once one client has written its payload, and a client that has this
/// much still waiting is skipped (its failed write, with a WARN) instead of holding the payload.
inline constexpr std::size_t server_client_queue_bytes = std::size_t{16} * 1024 * 1024;

/// The channel manager. Shared by the application state and whoever forwards its events.
class ChannelManager : public std::enable_shared_from_this<ChannelManager> {
 public:
  /// Makes the manager; its tasks run on `runtime` (workers and blocking pool).
  static std::shared_ptr<ChannelManager> create(runtime::Runtime& runtime, EventQueues queues);
  /// Same, with the clock of the loop and sequence intervals given (tests inject a fake one).
  static std::shared_ptr<ChannelManager> create(runtime::Runtime& runtime, EventQueues queues,
                                                runtime::Interval::Clock clock);

  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;
  ~ChannelManager();

  /// Opens channel `id` of `kind` on the endpoint `uri`.
  asio::awaitable<ManagerResult> open(core::ChannelId id, core::ChannelKind kind, std::string uri);
  /// Stops the channel's sends, unregisters it, stops its task and shuts its transport down.
  asio::awaitable<ManagerResult> close(core::ChannelId id);
  /// Drops one client of a TCP server channel.
  asio::awaitable<ManagerResult> disconnect(core::ChannelId id, core::ClientId client);
  /// The channel's local address or port name; none when not registered.
  asio::awaitable<std::optional<std::string>> local_addr(core::ChannelId id);
  /// Writes `bytes` once; `target` selects a TCP server client ("all" or an id) or a UDP peer.
  asio::awaitable<ManagerResult> send(core::ChannelId id, std::vector<std::uint8_t> bytes,
                                      std::optional<std::string> target);

  /// Starts (or replaces) the channel's loop or sequence send.
  asio::awaitable<ManagerResult> start_sequence(core::ChannelId id,
                                                std::vector<std::vector<std::uint8_t>> payloads,
                                                std::uint64_t interval_ms,
                                                std::optional<std::string> target);
  /// Stops the channel's loop or sequence send, if any.
  asio::awaitable<void> stop_sequence(core::ChannelId id);
  /// Starts (or replaces) the channel's file send.
  asio::awaitable<ManagerResult> start_file_send(core::ChannelId id, std::string path,
                                                 std::uint64_t chunk_size,
                                                 std::uint64_t interval_ms,
                                                 std::optional<std::string> target);
  /// Cancels the channel's file send, if any; it ends by itself with a last progress event.
  asio::awaitable<void> cancel_file_send(core::ChannelId id);

  /// A new receiver on one queue; it sees only records published after the call.
  runtime::BroadcastReceiver<RxBatchEvent> subscribe_rx();
  runtime::BroadcastReceiver<TxEvent> subscribe_tx();
  runtime::BroadcastReceiver<StateEvent> subscribe_state();
  runtime::BroadcastReceiver<PeerEvent> subscribe_peer();
  runtime::BroadcastReceiver<ProgressEvent> subscribe_progress();

  /// The private state; defined inside the library only, so callers cannot reach into it.
  struct Impl;

 private:
  ChannelManager(runtime::Runtime& runtime, EventQueues queues, runtime::Interval::Clock clock);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvex::debug_core

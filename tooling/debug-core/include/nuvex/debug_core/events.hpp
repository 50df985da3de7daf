#pragma once
// The records the channel manager publishes on its five event queues.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nuvex/core/error.hpp>

namespace nuvex::debug_core {

using core::ChannelId;
using core::ClientId;

/// Wall-clock milliseconds since the Unix epoch (truncated); 0 when the clock reads earlier.
std::uint64_t at_ms_now() noexcept;

/// One received chunk.
struct RxFrame {
  std::uint64_t at_ms = 0;
  std::optional<std::string> peer;  ///< UDP sender or TCP server client address; none otherwise
  std::vector<std::uint8_t> bytes;
};

/// Frames of one channel published together.
struct RxBatchEvent {
  ChannelId channel_id = 0;
  std::vector<RxFrame> frames;
};

/// One successful write.
struct TxEvent {
  ChannelId channel_id = 0;
  std::uint64_t at_ms = 0;
  std::optional<std::string>
      peer;  ///< UDP destination or TCP server client address; none otherwise
  std::vector<std::uint8_t> bytes;
};

/// The state of a channel as the page shows it.
struct ChannelState {
  enum class Kind : std::uint8_t { Closed, Connecting, Open, Error };
  Kind kind = Kind::Closed;
  std::string message;  ///< only for Error

  static ChannelState closed() { return {Kind::Closed, {}}; }
  static ChannelState connecting() { return {Kind::Connecting, {}}; }
  static ChannelState open() { return {Kind::Open, {}}; }
  static ChannelState error(std::string message) { return {Kind::Error, std::move(message)}; }

  bool operator==(const ChannelState&) const = default;
};

/// "closed", "connecting", "open" or "error".
std::string_view channel_state_text(ChannelState::Kind kind) noexcept;

/// A channel's new state.
struct StateEvent {
  ChannelId channel_id = 0;
  ChannelState state;
};

/// A TCP server client joining or leaving.
enum class PeerAction : std::uint8_t { Joined, Left };

/// "joined" or "left".
std::string_view peer_action_text(PeerAction action) noexcept;

/// One client of a TCP server channel joined or left.
struct PeerEvent {
  ChannelId channel_id = 0;
  ClientId client_id = 0;
  std::string addr;
  PeerAction action = PeerAction::Joined;
};

/// Where a file send stands.
enum class ProgressStatus : std::uint8_t { Running, Done, Cancelled, Error };

/// "running", "done", "cancelled" or "error".
std::string_view progress_status_text(ProgressStatus status) noexcept;

/// Progress of a file send.
struct ProgressEvent {
  ChannelId channel_id = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  ProgressStatus status = ProgressStatus::Running;
  std::optional<std::string> message;
};

}  // namespace nuvex::debug_core

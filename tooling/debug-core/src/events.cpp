/*
 * Reads the wall clock in milliseconds and gives the text names of channel states, peer actions
 * and progress statuses.
 */
#include <nuvex/debug_core/events.hpp>

#include <chrono>

namespace nuvex::debug_core {

std::uint64_t at_ms_now() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view channel_state_text(ChannelState::Kind kind) noexcept {
  switch (kind) {
    case ChannelState::Kind::Closed: return "closed";
    case ChannelState::Kind::Connecting: return "connecting";
    case ChannelState::Kind::Open: return "open";
    case ChannelState::Kind::Error: return "error";
  }
  // A value outside the enumerators reads as "closed".
  return "closed";
}

std::string_view peer_action_text(PeerAction action) noexcept {
  // Any value other than Joined reads as "left".
  return action == PeerAction::Joined ? "joined" : "left";
}

std::string_view progress_status_text(ProgressStatus status) noexcept {
  switch (status) {
    case ProgressStatus::Running: return "running";
    case ProgressStatus::Done: return "done";
    case ProgressStatus::Cancelled: return "cancelled";
    case ProgressStatus::Error: return "error";
  }
  // A value outside the enumerators reads as "error".
  return "error";
}

}  // namespace nuvex::debug_core

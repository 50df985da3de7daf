#pragma once
// Received frames gathered per task and published together: 50 ms after a batch's first frame,
// or at once when it holds more than 65535 bytes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nuvex/debug_core/events.hpp>
#include <nuvex/runtime/broadcast.hpp>

namespace nuvex::debug_core {

/// How long a batch may wait after its first frame.
inline constexpr std::chrono::milliseconds rx_batch_delay{50};
/// A batch holding more bytes than this is published at once.
inline constexpr std::uint64_t rx_batch_max_bytes = 0xFFFF;
/// The size of one read (and of each task's read buffer).
inline constexpr std::size_t rx_read_size = 8192;

/// One task's pending frames; never shared, so no lock. `deadline` is set exactly while
/// `frames` is not empty.
struct PendingRxBatch {
  explicit PendingRxBatch(ChannelId id) : channel_id(id) {}

  std::vector<RxFrame> frames;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  ChannelId channel_id = 0;
  std::uint64_t total = 0;  ///< payload bytes pushed since the last flush
};

/// Appends one frame; returns the whole batch when it now holds more than 65535 bytes.
std::optional<RxBatchEvent> push_rx_frame(PendingRxBatch& batch, std::optional<std::string> peer,
                                          std::vector<std::uint8_t> bytes);

/// Takes the pending frames out as one event (none when there are none) and clears the deadline.
std::optional<RxBatchEvent> take_rx_batch(PendingRxBatch& batch);

/// Publishes `event` when there is one; a queue without receivers drops it.
void publish_rx(const runtime::BroadcastSender<RxBatchEvent>& rx_events,
                std::optional<RxBatchEvent> event);

/// Flushes the batch: takes its frames and publishes them.
inline void flush_rx_batch(PendingRxBatch& batch,
                           const runtime::BroadcastSender<RxBatchEvent>& rx_events) {
  publish_rx(rx_events, take_rx_batch(batch));
}

}  // namespace nuvex::debug_core

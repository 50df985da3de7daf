#include "rx_batch.hpp"

#include <utility>

namespace nuvex::debug_core {

std::optional<RxBatchEvent> push_rx_frame(PendingRxBatch& batch, std::optional<std::string> peer,
                                          std::vector<std::uint8_t> bytes) {
  batch.total += bytes.size();
  batch.frames.push_back(RxFrame{at_ms_now(), std::move(peer), std::move(bytes)});
  // Set before the size rule, so a batch published by size leaves no deadline behind; a later
  // frame never moves it.
  if (!batch.deadline) batch.deadline = std::chrono::steady_clock::now() + rx_batch_delay;
  if (batch.total > rx_batch_max_bytes) return take_rx_batch(batch);
  return std::nullopt;
}

std::optional<RxBatchEvent> take_rx_batch(PendingRxBatch& batch) {
  batch.deadline.reset();
  batch.total = 0;
  if (batch.frames.empty()) return std::nullopt;
  RxBatchEvent event{batch.channel_id, std::move(batch.frames)};
  batch.frames = {};
  return event;
}

void publish_rx(const runtime::BroadcastSender<RxBatchEvent>& rx_events,
                std::optional<RxBatchEvent> event) {
  if (event) rx_events.send(std::move(*event));
}

}  // namespace nuvex::debug_core

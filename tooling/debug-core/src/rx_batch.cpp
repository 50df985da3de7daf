#include "rx_batch.hpp"

#include <cstddef>
#include <utility>

namespace nuvex::debug_core {

std::vector<std::uint8_t> RxBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void RxBufferPool::give_back(std::vector<RxFrame>& frames) {
  std::lock_guard lock(mutex_);
  for (RxFrame& frame : frames) {
    if (kept_.size() == kept_max) return;
    // Only buffers of full reads (handed over or copied); their bytes still fill them.
    if (frame.bytes.size() == rx_read_size && frame.bytes.capacity() == rx_read_size)
      kept_.push_back(std::move(frame.bytes));
  }
}

std::size_t RxBufferPool::kept() {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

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

std::optional<RxBatchEvent> push_rx_read(PendingRxBatch& batch, std::optional<std::string> peer,
                                         std::size_t count) {
  if (count == batch.buffer.size()) {
    if (std::vector<std::uint8_t> kept = batch.pool->take(); !kept.empty())
      return push_rx_frame(batch, std::move(peer), std::exchange(batch.buffer, std::move(kept)));
  }
  const auto first = batch.buffer.begin();
  return push_rx_frame(
      batch, std::move(peer),
      std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(count)));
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
                const PendingRxBatch& batch, std::optional<RxBatchEvent> event) {
  if (!event) return;
  // The last holder of the record (a receiver, or the queue itself) runs this deleter.
  std::shared_ptr<const RxBatchEvent> record(new RxBatchEvent(std::move(*event)),
                                             [pool = batch.pool](RxBatchEvent* released) {
                                               pool->give_back(released->frames);
                                               delete released;
                                             });
  rx_events.send(std::move(record));
}

}  // namespace nuvex::debug_core

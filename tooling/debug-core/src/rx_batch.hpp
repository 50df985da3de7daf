#pragma once
// Received frames gathered per task and published together: 50 ms after a batch's first frame,
// or at once when it holds more than 65535 bytes. The byte buffers of full reads come back to
// the task's pool once every receiver has let go of the event that carried them; a later full
// read then swaps its read buffer for a kept one instead of copying into new memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

/// Read buffers given back by published events, for later reads of the task that read them.
/// Shared by the task and its events, which are released on other threads, hence the lock.
class RxBufferPool {
 public:
  /// How many buffers are kept at most (the rest are freed): two full batches.
  static constexpr std::size_t kept_max = 16;

  /// A kept buffer of `rx_read_size` bytes, or an empty one when none is kept.
  std::vector<std::uint8_t> take();
  /// Keeps the frames' byte buffers that are whole read buffers, up to `kept_max`.
  void give_back(std::vector<RxFrame>& frames);
  /// Buffers kept now.
  std::size_t kept();

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

/// One task's pending frames; never shared, so no lock. `deadline` is set exactly while
/// `frames` is not empty.
struct PendingRxBatch {
  explicit PendingRxBatch(ChannelId id) : channel_id(id) {}

  std::vector<RxFrame> frames;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  ChannelId channel_id = 0;
  std::uint64_t total = 0;  ///< payload bytes pushed since the last flush
  /// Where the events published from this batch give their buffers back.
  std::shared_ptr<RxBufferPool> pool = std::make_shared<RxBufferPool>();
  /// Where the task's next read goes: `rx_read_size` bytes.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(rx_read_size);
};

/// Appends one frame; returns the whole batch when it now holds more than 65535 bytes.
std::optional<RxBatchEvent> push_rx_frame(PendingRxBatch& batch, std::optional<std::string> peer,
                                          std::vector<std::uint8_t> bytes);

/// Appends the `count` bytes the last read put at the start of `batch.buffer` as one frame, as
/// push_rx_frame() does. A read that filled the buffer hands the buffer over when the pool has
/// one to put in its place; otherwise the bytes are copied to a buffer of their exact size, so a
/// frame never holds more memory than its bytes.
std::optional<RxBatchEvent> push_rx_read(PendingRxBatch& batch, std::optional<std::string> peer,
                                         std::size_t count);

/// Takes the pending frames out as one event (none when there are none) and clears the deadline.
std::optional<RxBatchEvent> take_rx_batch(PendingRxBatch& batch);

/// Publishes `event` when there is one, as a record that gives its frames' buffers back to
/// `batch`'s pool when it is released; a queue without receivers drops it (and the buffers go
/// back at once).
void publish_rx(const runtime::BroadcastSender<RxBatchEvent>& rx_events,
                const PendingRxBatch& batch, std::optional<RxBatchEvent> event);

/// Flushes the batch: takes its frames and publishes them.
inline void flush_rx_batch(PendingRxBatch& batch,
                           const runtime::BroadcastSender<RxBatchEvent>& rx_events) {
  publish_rx(rx_events, batch, take_rx_batch(batch));
}

}  // namespace nuvex::debug_core

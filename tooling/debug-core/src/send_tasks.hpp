#pragma once
// The task maps of timed sends and file sends (one running task per channel), and what their
// tasks share: the write gate, the gated write and the interval conversion.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include <nuvex/core/ids.hpp>
#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/task.hpp>

namespace nuvex::debug_core {

/// Keeps a stop from cutting a write of a send task in half: a stop closes the gate and aborts
/// the task only while no write is under way; a write under way finishes, and the task then
/// ends by itself as if aborted. Once the gate is closed no new write begins.
class WriteGate {
 public:
  /// Closes the gate for good and aborts `task` unless a write is under way. Never waits.
  void close_and_abort(const runtime::TaskHandle& task) {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    if (!writing_) task.abort();
  }
  /// True once close_and_abort() was called.
  bool is_closed() {
    const std::lock_guard lock(mutex_);
    return closed_;
  }
  /// Marks a write as begun; false, and nothing begun, once the gate is closed.
  bool begin_write() {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    writing_ = true;
    return true;
  }
  /// Marks the write as ended; false when the gate was closed meanwhile: the task must then
  /// end at once, doing nothing more, as an aborted task would.
  bool end_write() {
    const std::lock_guard lock(mutex_);
    writing_ = false;
    return !closed_;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;   // guarded by mutex_
  bool writing_ = false;  // guarded by mutex_
};

/// One running send task: its id in the map, the token that asks it to stop, its handle, and
/// the gate that a stop closes before it aborts the task.
struct TaskEntry {
  std::uint64_t task_id = 0;
  runtime::CancellationToken token;
  runtime::TaskHandle task;
  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
};

/// A map from channel to its one send task of a kind, behind an async mutex, with the id
/// counter of that kind.
class SendTasks {
 public:
  /// What happens to the entry that a new start replaces.
  enum class Replace : std::uint8_t {
    Abort,   ///< as take_and_abort(): timed sends
    Cancel,  ///< as take_and_cancel(): file sends, which end by themselves with a last event
  };

  /// Starts the channel's new task under the map's lock: stops the channel's entry (if any) as
  /// `replace` says, takes a new id, calls `spawn_task(id)` (which must not block) and stores
  /// the entry it gives. Holding the lock from the stop to the store keeps two interleaved
  /// starts of one channel from leaving a task running that no entry reaches.
  asio::awaitable<void> start(core::ChannelId channel, Replace replace,
                              std::function<TaskEntry(std::uint64_t task_id)> spawn_task);

  /// Removes the channel's entry, closes its gate, aborts its task and cancels its token,
  /// without waiting for it; a write the task has begun still completes whole, and the task
  /// then ends without doing anything more. No entry: nothing.
  asio::awaitable<void> take_and_abort(core::ChannelId channel);

  /// Removes the channel's entry and cancels its token; the task ends by itself.
  asio::awaitable<void> take_and_cancel(core::ChannelId channel);

  /// The end step of task `task_id`: removes the channel's entry only while it is still that
  /// task's (a newer task's entry stays).
  asio::awaitable<void> remove_if_mine(core::ChannelId channel, std::uint64_t task_id);

  /// True while the channel has an entry (for tests).
  asio::awaitable<bool> contains(core::ChannelId channel);

 private:
  // A new task id: the counter's value after an atomic increment, so the first id is 1.
  std::uint64_t next_task_id() noexcept { return next_task_id_.fetch_add(1) + 1; }

  runtime::AsyncMutex mutex_;
  std::unordered_map<core::ChannelId, TaskEntry> entries_;  // guarded by mutex_
  std::atomic<std::uint64_t> next_task_id_{0};
};

/// The pause of `interval_ms` milliseconds, saturated at about ten years: a huge request means
/// "practically never", never an overflow into a short or zero pause.
std::chrono::nanoseconds saturating_interval(std::uint64_t interval_ms) noexcept;

/// Writes `bytes` through `manager.send` as one write of the gate's task. None when the gate
/// was closed before the write (nothing written) or during it (written whole): the task must
/// then end at once, publishing nothing more.
asio::awaitable<std::optional<ManagerResult>> gated_send(ChannelManager& manager, WriteGate& gate,
                                                         core::ChannelId channel,
                                                         std::vector<std::uint8_t> bytes,
                                                         std::optional<std::string> target);

}  // namespace nuvex::debug_core

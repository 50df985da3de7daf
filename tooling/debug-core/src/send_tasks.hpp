#pragma once
// The task maps of timed sends and file sends (one running task per channel), and what their
// tasks share: the write gate, the shielded write and the interval conversion.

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

/// Makes stopping a send task and the start of its next write exclude each other, so that
/// once a stop has returned the task begins no further write.
class WriteGate {
 public:
  /// Closes the gate; once this returns, begin() refuses for good.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  /// Runs `start` (which must not block) unless the gate is closed; true when it ran.
  template <class Start>
  bool begin(Start&& start) {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    start();
    return true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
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
  enum class Replace {
    Abort,   ///< as take_and_abort(): timed sends
    Cancel,  ///< as take_and_cancel(): file sends, which end by themselves with a last event
  };

  /// Starts the channel's new task under the map's lock: stops the channel's entry (if any) as
  /// `replace` says, takes a new id, calls `spawn_task(id)` (which must not block) and stores
  /// the entry it gives. Holding the lock from the stop to the store keeps two interleaved
  /// starts of one channel from leaving a task running that no entry reaches.
  asio::awaitable<void> start(core::ChannelId channel, Replace replace,
                              std::function<TaskEntry(std::uint64_t task_id)> spawn_task);

  /// Removes the channel's entry, cancels its token, closes its gate and aborts its task,
  /// without waiting for it. A write the task has begun still completes. No entry: nothing.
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

/// Writes `bytes` through `manager->send` in a task of its own on `executor`, so that aborting
/// the caller never cuts the write off halfway (the caller's abort does not reach it). Answers
/// none, writing nothing, once `gate` is closed.
asio::awaitable<std::optional<ManagerResult>> shielded_send(
    asio::any_io_executor executor, std::shared_ptr<ChannelManager> manager, WriteGate& gate,
    core::ChannelId channel, std::vector<std::uint8_t> bytes, std::optional<std::string> target);

}  // namespace nuvex::debug_core

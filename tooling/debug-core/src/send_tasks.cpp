#include "send_tasks.hpp"

#include <utility>

#include <nuvex/core/error.hpp>

namespace nuvex::debug_core {

namespace {

// Stops a removed entry: its gate is closed and its task aborted, unless a write is under way
// (the task then ends itself once that write is whole), and then its token is cancelled. The
// gate closes first, so a task woken by the token already finds it closed and ends silently.
void stop_entry(const TaskEntry& entry) {
  entry.gate->close_and_abort(entry.task);
  entry.token.cancel();
}

}  // namespace

asio::awaitable<void> SendTasks::start(core::ChannelId channel, Replace replace,
                                       std::function<TaskEntry(std::uint64_t task_id)> spawn_task) {
  auto guard = co_await mutex_.lock();
  const auto found = entries_.find(channel);
  if (found != entries_.end()) {
    if (replace == Replace::Abort) {
      stop_entry(found->second);
    } else {
      found->second.token.cancel();
    }
    entries_.erase(found);
  }
  TaskEntry entry = spawn_task(next_task_id());
  entries_.insert_or_assign(channel, std::move(entry));
}

asio::awaitable<void> SendTasks::take_and_abort(core::ChannelId channel) {
  auto guard = co_await mutex_.lock();
  const auto found = entries_.find(channel);
  if (found == entries_.end()) co_return;
  const TaskEntry entry = std::move(found->second);
  entries_.erase(found);
  stop_entry(entry);
}

asio::awaitable<void> SendTasks::take_and_cancel(core::ChannelId channel) {
  auto guard = co_await mutex_.lock();
  const auto found = entries_.find(channel);
  if (found == entries_.end()) co_return;
  found->second.token.cancel();
  entries_.erase(found);
}

asio::awaitable<void> SendTasks::remove_if_mine(core::ChannelId channel, std::uint64_t task_id) {
  auto guard = co_await mutex_.lock();
  const auto found = entries_.find(channel);
  if (found != entries_.end() && found->second.task_id == task_id) entries_.erase(found);
}

asio::awaitable<bool> SendTasks::contains(core::ChannelId channel) {
  auto guard = co_await mutex_.lock();
  co_return entries_.contains(channel);
}

std::chrono::nanoseconds saturating_interval(std::uint64_t interval_ms) noexcept {
  // Ten years keeps every "due + period" far inside the clock's range.
  constexpr std::uint64_t limit_ms = 10ULL * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(interval_ms, limit_ms)));
}

asio::awaitable<std::optional<ManagerResult>> gated_send(ChannelManager& manager, WriteGate& gate,
                                                         core::ChannelId channel,
                                                         std::vector<std::uint8_t> bytes,
                                                         std::optional<std::string> target) {
  if (!gate.begin_write()) co_return std::nullopt;
  ManagerResult result = co_await manager.send(channel, std::move(bytes), std::move(target));
  if (!gate.end_write()) co_return std::nullopt;
  co_return result;
}

}  // namespace nuvex::debug_core

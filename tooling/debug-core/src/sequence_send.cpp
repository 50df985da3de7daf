// Loop and sequence sends: one timed send per channel, one payload per tick.

#include <cstddef>
#include <utility>

#include <nuvex/debug_core/channel_manager.hpp>
#include <nuvex/runtime/interval.hpp>

#include "manager_impl.hpp"
#include "send_tasks.hpp"

namespace nuvex::debug_core {

namespace {

constexpr std::uint64_t min_interval_ms = 20;

// The task of one timed send: writes payload n mod count on tick n until cancelled, aborted or
// a write fails; late ticks are delayed, never made up (the interval's rule).
// `tasks` lives in the manager, which `manager` keeps alive.
asio::awaitable<void> run_sequence_send(std::shared_ptr<ChannelManager> manager, SendTasks& tasks,
                                        runtime::Interval::Clock clock, core::ChannelId channel,
                                        std::vector<std::vector<std::uint8_t>> payloads,
                                        std::uint64_t interval_ms,
                                        std::optional<std::string> target,
                                        runtime::CancellationToken token,
                                        std::shared_ptr<WriteGate> gate, std::uint64_t task_id) {
  runtime::Interval interval(co_await asio::this_coro::executor, saturating_interval(interval_ms),
                             std::move(clock));
  for (std::uint64_t n = 0;;) {
    // A stop cancels the token and aborts this task, and the abort ends this wait at once: the
    // wait needs no branch of its own for the token (one trip less through the queue per tick).
    co_await interval.tick();
    if (token.is_cancelled()) break;
    // A stop that comes during this write lets it finish whole (no half payload on a stream)
    // and this task then ends at once; a stop before it keeps it from starting.
    const auto written =
        co_await gated_send(*manager, *gate, channel, payloads[n % payloads.size()], target);
    if (!written) co_return;  // stopped: the entry is gone already
    if (!*written) break;     // a failed write ends the send silently
    ++n;
  }
  co_await tasks.remove_if_mine(channel, task_id);
}

}  // namespace

asio::awaitable<ManagerResult> ChannelManager::start_sequence(
    core::ChannelId id, std::vector<std::vector<std::uint8_t>> payloads, std::uint64_t interval_ms,
    std::optional<std::string> target) {
  if (payloads.empty())
    co_return unexpected(core::ManagerError::invalid_loop_request("empty payload"));
  for (const auto& payload : payloads) {
    if (payload.empty()) {
      co_return unexpected(core::ManagerError::invalid_loop_request("empty payload"));
    }
  }
  if (interval_ms < min_interval_ms) {
    co_return unexpected(core::ManagerError::invalid_loop_request("interval must be >= 20ms"));
  }
  // A loop that could not send its first payload answers as that send would, and starts
  // nothing; a target that goes later (a client leaving) ends the loop at that tick.
  if (auto checked = co_await check_send_target(*impl_, id, target); !checked) {
    co_return unexpected(std::move(checked).error());
  }

  // Stops a running send of the channel and starts the new one, whose first tick is due at once.
  co_await impl_->sequence_tasks.start(id, SendTasks::Replace::Abort, [&](std::uint64_t task_id) {
    TaskEntry entry;
    entry.task_id = task_id;
    entry.task =
        runtime::spawn(impl_->runtime.executor(),
                       run_sequence_send(shared_from_this(), impl_->sequence_tasks, impl_->clock,
                                         id, std::move(payloads), interval_ms, std::move(target),
                                         entry.token, entry.gate, task_id));
    return entry;
  });
  co_return ManagerResult{};
}

asio::awaitable<void> ChannelManager::stop_sequence(core::ChannelId id) {
  co_await impl_->sequence_tasks.take_and_abort(id);
}

}  // namespace nuvex::debug_core

#pragma once
// The task maps of loop/sequence sends and file sends: one running task per channel.

#include <cstdint>
#include <map>
#include <optional>

#include <asio.hpp>

#include <nuvex/core/ids.hpp>
#include <nuvex/runtime/async_mutex.hpp>
#include <nuvex/runtime/cancellation.hpp>
#include <nuvex/runtime/task.hpp>

namespace nuvex::debug_core {

/// One running send task: its map id, its handle and the token that asks it to stop.
struct TaskEntry {
  std::uint64_t id = 0;
  runtime::TaskHandle handle;
  runtime::CancellationToken token;
};

/// A map from channel to its one send task, behind an async mutex.
class SendTasks {
 public:
  /// Stops and returns the channel's entry, if any: removed, cancelled, aborted.
  asio::awaitable<std::optional<TaskEntry>> take_and_abort(core::ChannelId channel);
};

}  // namespace nuvex::debug_core

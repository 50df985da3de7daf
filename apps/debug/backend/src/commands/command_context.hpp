#pragma once
// What every command handler reaches besides its arguments.

#include <nuvex/backend/app_state.hpp>
#include <nuvex/backend/host.hpp>
#include <nuvex/core/ids.hpp>

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace nuvex::backend::detail {

/// Shared by the backend and every running handler; safe from any thread.
struct CommandContext {
  CommandContext(std::shared_ptr<const AppState> app_state, asio::any_io_executor workers,
                 asio::any_io_executor blocking_pool)
      : executor(std::move(workers)),
        blocking(std::move(blocking_pool)),
        state_(std::move(app_state)) {}

  asio::any_io_executor executor;  ///< the runtime's workers
  asio::any_io_executor blocking;  ///< the runtime's pool for blocking work
  /// Asked to stop when the session ends: ends the update checks and downloads under way.
  std::stop_source transfers;
  /// The site an update check without one goes to; empty: the built-in release site. Set once
  /// before any command runs.
  std::string update_site;

  /// The manager, or null once the backend has shut down.
  std::shared_ptr<debug_core::ChannelManager> manager() const {
    std::lock_guard lock(mutex_);
    return state_ ? state_->manager : nullptr;
  }
  /// Drops the state's handle of the manager (at shutdown).
  void release_state() {
    std::lock_guard lock(mutex_);
    state_.reset();
  }
  /// The state as registered.
  std::shared_ptr<const AppState> state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  /// Where events go once the host has run the setup hook (null before).
  std::shared_ptr<EventSink> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void set_events(std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(mutex_);
    events_ = std::move(sink);
  }

  /// Book-keeping of channels opened through the commands, for closing them at shutdown.
  void channel_opened(core::ChannelId id) {
    std::lock_guard lock(mutex_);
    open_ids_.insert(id);
  }
  void channel_closed(core::ChannelId id) {
    std::lock_guard lock(mutex_);
    open_ids_.erase(id);
  }
  std::vector<core::ChannelId> open_ids() const {
    std::lock_guard lock(mutex_);
    return {open_ids_.begin(), open_ids_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
  std::shared_ptr<EventSink> events_;
  std::set<core::ChannelId> open_ids_;
};

}  // namespace nuvex::backend::detail

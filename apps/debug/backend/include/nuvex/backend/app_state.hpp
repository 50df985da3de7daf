#pragma once
// The application state the hosts register once: the program's single channel manager.

#include <nuvex/debug_core/channel_manager.hpp>

#include <memory>

namespace nuvex::backend {

/// Handed to every channel command; holds the manager for the life of the process.
struct AppState {
  std::shared_ptr<debug_core::ChannelManager> manager;  ///< the one channel manager
};

}  // namespace nuvex::backend

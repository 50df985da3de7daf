#include <nuvex/debug_core/channel_manager.hpp>

namespace nuvex::debug_core {

asio::awaitable<ManagerResult> ChannelManager::start_file_send(core::ChannelId id, std::string,
                                                               std::uint64_t, std::uint64_t,
                                                               std::optional<std::string>) {
  co_return unexpected(core::ManagerError::channel_not_open(id));
}

asio::awaitable<void> ChannelManager::cancel_file_send(core::ChannelId) { co_return; }

}  // namespace nuvex::debug_core

#include <nuvex/debug_core/channel_manager.hpp>

namespace nuvex::debug_core {

asio::awaitable<ManagerResult> ChannelManager::start_sequence(
    core::ChannelId id, std::vector<std::vector<std::uint8_t>>, std::uint64_t,
    std::optional<std::string>) {
  co_return unexpected(core::ManagerError::channel_not_open(id));
}

asio::awaitable<void> ChannelManager::stop_sequence(core::ChannelId) { co_return; }

}  // namespace nuvex::debug_core

#include "send_tasks.hpp"

namespace nuvex::debug_core {

asio::awaitable<std::optional<TaskEntry>> SendTasks::take_and_abort(core::ChannelId) {
  co_return std::nullopt;
}

}  // namespace nuvex::debug_core

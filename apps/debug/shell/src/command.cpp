#include <nuvex/shell/command.hpp>

#include <fmt/format.h>

namespace nuvex::shell {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandHandler not_found_handler() {
  return [](std::string name, nlohmann::json, Reply reply) { reply.error(command_not_found(name)); };
}

}  // namespace nuvex::shell

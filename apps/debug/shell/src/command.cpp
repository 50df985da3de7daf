/*
 * Replies to page commands: values as compact JSON text with bad UTF-8 replaced, unknown names
 * with the backend's not-found error.
 */
#include <nuvex/shell/command.hpp>

#include "json_text.hpp"

namespace nuvex::shell {

bool answer_value(const Reply& reply, const nlohmann::json& value) {
  return reply.ok_json(detail::to_json_text(value));
}

CommandHandler not_found_handler() {
  return [](const std::string& name, const backend::CommandArgs&, const Reply& reply) {
    reply.error(backend::command_not_found(name));
  };
}

}  // namespace nuvex::shell

#pragma once
// The seam between the window and the application's commands.

#include <nuvex/shell/reply.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace nuvex::shell {

/// Handles every page call whose name is not one of the shell's own services.
///
/// Called on the main thread with the command name, its arguments (the object the page sent;
/// an empty object when it sent none) and the call's Reply. The handler answers the reply once,
/// at once or later from any thread (the shell hops the answer to the main thread). An
/// exception escaping the handler answers "command {} failed: {}" if nothing answered yet.
using CommandHandler = std::function<void(std::string name, nlohmann::json args, Reply reply)>;

/// The answer for a name no command has: "Command {} not found".
std::string command_not_found(std::string_view name);

/// A handler that answers command_not_found(name) for every name.
CommandHandler not_found_handler();

}  // namespace nuvex::shell

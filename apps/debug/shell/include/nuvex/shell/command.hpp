#pragma once
// The seam between the window and the application's commands.

#include <nuvex/backend/args.hpp>
#include <nuvex/backend/host.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace nuvex::shell {

/// The one answer to one page call: the backend's answer-once handle, which the headless host
/// uses too.
using Reply = backend::Responder;
/// An answer as it travels back to the page.
using Answer = backend::Answer;

/// Answers `reply` with `value` as JSON text; strings that are not UTF-8 are written with
/// U+FFFD in place.
bool answer_value(const Reply& reply, const nlohmann::json& value);

/// Handles every page call whose name is not one of the shell's own services.
///
/// Called on the main thread with the command name, its arguments (the object the page sent,
/// parsed once with the bridge message; an empty object when it sent none) and the call's Reply.
/// The handler answers the reply once, at once or later from any thread (the shell hops the answer
/// to the main thread). An exception escaping the handler answers "command {} failed: {}" if
/// nothing answered yet.
using CommandHandler =
    std::function<void(std::string name, backend::CommandArgs args, Reply reply)>;

/// A handler that answers backend::command_not_found(name) for every name.
CommandHandler not_found_handler();

}  // namespace nuvex::shell

/*
 * Turns one input line into a Request. The line must parse as a JSON object with a number "id" and
 * a string "cmd", and "args" may be absent. Any failure becomes a RequestError with a reason.
 */
#include <nuvex/headless/request.hpp>

namespace nuvex::headless {
namespace {

bool is_number(backend::JsonKind kind) {
  return kind == backend::JsonKind::unsigned_int || kind == backend::JsonKind::signed_int ||
         kind == backend::JsonKind::floating;
}

}  // namespace

Expected<Request, RequestError> parse_request(std::string_view line) {
  auto document = backend::JsonDocument::parse(line);
  if (!document) return unexpected(RequestError{std::nullopt, std::move(document).error()});
  const backend::JsonView root = (*document)->root();
  if (!root.is_object())
    return unexpected(RequestError{std::nullopt, "a request must be a JSON object"});
  const std::optional<backend::JsonView> id = root.find("id");
  if (!id || !is_number(id->kind())) {
    return unexpected(RequestError{std::nullopt, "a request needs a number as its id"});
  }
  const std::optional<backend::JsonView> cmd = root.find("cmd");
  if (!cmd || !cmd->is_string()) {
    // From here on the id is known, so the error keeps its number text, and the error answer can
    // echo that id instead of null.
    return unexpected(RequestError{id->number_text(), "a request needs a string as its cmd"});
  }
  const std::optional<backend::JsonView> args = root.find("args");
  // When "args" is present, the arguments take over the parsed document along with their view into
  // it; when absent they are empty.
  return Request{id->number_text(), std::string(cmd->string()),
                 args ? backend::CommandArgs(std::move(*document), *args) : backend::CommandArgs()};
}

}  // namespace nuvex::headless

#pragma once
// One input line of the headless host: {"id": <number>, "cmd": "<command>", "args": {...}}.

#include <nuvex/backend/args.hpp>
#include <nuvex/base/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::headless {

/// A request as read from its line, which is parsed once: the arguments are handed to the
/// backend as parsed, every member kept (so a reader can see a key given twice).
struct Request {
  std::string id_json;        ///< the id's number as written
  std::string cmd;            ///< the command name
  backend::CommandArgs args;  ///< the arguments; an empty object when the line has none
};

/// Why a line is not a request; answered as {"id": <id or null>, "err": reason}.
struct RequestError {
  std::optional<std::string> id_json;  ///< the id when one could be read
  std::string reason;

  friend bool operator==(const RequestError&, const RequestError&) = default;
};

/// Reads one line (without its line feed). Top-level keys given twice keep the last value.
Expected<Request, RequestError> parse_request(std::string_view line);

}  // namespace nuvex::headless

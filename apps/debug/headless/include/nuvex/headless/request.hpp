#pragma once
// One input line of the headless host: {"id": <number>, "cmd": "<command>", "args": {...}}.

#include <nuvex/base/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::headless {

/// A request as read from its line. The arguments stay JSON text, so the backend reads them
/// exactly as they were written (a streaming reader can then see a key given twice).
struct Request {
  std::string id_json;    ///< the id's number exactly as written
  std::string cmd;        ///< the command name
  std::string args_json;  ///< the arguments' JSON text; "{}" when the line has none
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

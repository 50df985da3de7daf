#pragma once
// JSON text that is always valid UTF-8: strings that are not are written with U+FFFD.

#include <nlohmann/json.hpp>

#include <string>

namespace nuvex::shell::detail {

/// `value` as compact JSON text; never throws on bad UTF-8.
inline std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nuvex::shell::detail

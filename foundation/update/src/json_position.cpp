/*
 * Builds the " at line L column C" text for reading errors and strips nlohmann's prefix from its
 * parse messages, so both kinds read alike.
 */
#include "json_position.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nuvex::update::detail {

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view read = text.substr(0, offset);
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const std::size_t line_start = read.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return fmt::format(" at line {} column {}", line, column);
}

std::string reader_message(const char* what) {
  const std::string_view text(what);
  const std::size_t colon = text.find(": ");
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 2));
}

}  // namespace nuvex::update::detail

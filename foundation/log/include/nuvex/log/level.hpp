#pragma once
// Severity levels of log events, ordered from quietest to most verbose.

#include <cstdint>
#include <string_view>

namespace nuvex::log {

/// A level; `off` only ever appears in filters, never on an event.
enum class Level : std::uint8_t {
  off = 0,
  error = 1,
  warn = 2,
  info = 3,
  debug = 4,
  trace = 5,
};

/// The five-character label written in a log line ("ERROR", " WARN", " INFO", "DEBUG", "TRACE").
std::string_view level_label(Level level) noexcept;

}  // namespace nuvex::log

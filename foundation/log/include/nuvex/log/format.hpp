#pragma once
// The one-line form of a log event.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nuvex/log/field.hpp>
#include <nuvex/log/level.hpp>

namespace nuvex::log {

/// Longest message or field value written whole, in bytes. A longer one is cut to its first
/// bytes (at a character boundary) and followed by "… (N bytes)" with its whole length, so one
/// large value (a whole manifest, say) cannot fill the log file.
inline constexpr std::size_t kMaxValueBytes = 1024;

/// Appends "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (UTC) for the time point.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when);

/// Appends one whole line: time stamp, level, "target: ", message, " name=value" fields, "\n";
/// long messages and values cut as kMaxValueBytes says.
void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields);

/// The whole line as a new string.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {});

}  // namespace nuvex::log

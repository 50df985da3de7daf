#pragma once
// The one-line form of a log event.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nuvex/log/field.hpp>
#include <nuvex/log/level.hpp>

namespace nuvex::log {

/// Appends "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" (UTC) for the time point.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when);

/// Appends one whole line: time stamp, level, "target: ", message, " name=value" fields, "\n".
void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields);

/// The whole line as a new string.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {});

}  // namespace nuvex::log

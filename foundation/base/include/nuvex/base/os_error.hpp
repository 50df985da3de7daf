#pragma once
// The one place that turns an operating-system error code (errno) into text.

#include <string>

namespace nuvex::base {

/// The system's own text for an errno value, e.g. "No such file or directory". Thread-safe.
std::string os_error_message(int errno_value);

/// The system text with the code, "<system text> (os error <n>)". Thread-safe.
std::string os_error_text(int errno_value);

}  // namespace nuvex::base

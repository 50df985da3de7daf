/*
 * Turns an errno value into text through strerror_r, whichever of its two forms the C library
 * declares, and os_error_text appends the numeric code to that message.
 */
#include <nuvex/base/os_error.hpp>

#include <cstring>

namespace nuvex::base {
namespace {

// strerror_r comes in two forms; these pick the text from either.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_message(int errno_value) {
  char buffer[256] = {};
  const char* text = strerror_result(::strerror_r(errno_value, buffer, sizeof buffer), buffer);
  // A failed lookup or empty text gets a generic message instead, so 123456 gives "Unknown error
  // 123456".
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errno_value);
  return text;
}

std::string os_error_text(int errno_value) {
  return os_error_message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace nuvex::base

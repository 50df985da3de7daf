#include <nuvex/core/io_error.hpp>

#include <cstring>

namespace nuvex::core {
namespace {

// strerror_r comes in two forms; these pick the text from either.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int errno_value) {
  char buffer[256] = {};
  const char* text = strerror_result(strerror_r(errno_value, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') {
    return fmt::format("Unknown error {} (os error {})", errno_value, errno_value);
  }
  return fmt::format("{} (os error {})", text, errno_value);
}

IoError IoError::from_errno(int errno_value) { return IoError(errno_value, {}, false); }

IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return custom(code.message());
}

IoError IoError::custom(std::string message) {
  return IoError(std::nullopt, std::move(message), true);
}

IoError IoError::custom(int errno_value, std::string message) {
  return IoError(errno_value, std::move(message), true);
}

std::string IoError::to_string() const {
  if (custom_ || !os_code_) return message_;
  return os_error_text(*os_code_);
}

}  // namespace nuvex::core

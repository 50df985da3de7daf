/*
 * Wraps either an OS error code or a custom message. to_string prints the message for custom
 * errors or when no code is set, and otherwise the OS text for the code.
 */
#include <nuvex/core/io_error.hpp>

namespace nuvex::core {

IoError IoError::from_errno(int errno_value) { return {errno_value, {}, false}; }

// Codes from the system or generic category are kept as numeric codes; any other category keeps
// only its message text.
IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return custom(code.message());
}

IoError IoError::custom(std::string message) { return {std::nullopt, std::move(message), true}; }

IoError IoError::custom(int errno_value, std::string message) {
  return {errno_value, std::move(message), true};
}

std::string IoError::to_string() const {
  if (custom_ || !os_code_) return message_;
  return base::os_error_text(*os_code_);
}

}  // namespace nuvex::core

#pragma once
// An operating-system I/O error: an OS error code (errno), a message of its own, or both.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include <nuvex/base/os_error.hpp>

namespace nuvex::core {

/// An I/O error. Its display text is the message when there is one, else
/// base::os_error_text(code).
class IoError {
 public:
  /// The error of a failed system call.
  static IoError from_errno(int errno_value);
  /// The error of a failed library call: a system or generic error code is taken as an OS
  /// error; any other category (e.g. name lookup) keeps the category's message.
  static IoError from_error_code(const std::error_code& code);
  /// A condition the program reports as an I/O error, with its own message (e.g. "write zero").
  static IoError custom(std::string message);
  /// An OS error carried over under a new message; the code still tells what kind it was.
  static IoError custom(int errno_value, std::string message);

  /// The OS error code, when the error came from the operating system.
  std::optional<int> os_code() const noexcept { return os_code_; }
  /// The message of a custom error (empty for a plain OS error).
  const std::string& message() const noexcept { return message_; }
  /// The display text.
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(std::optional<int> code, std::string message, bool custom)
      : os_code_(code), message_(std::move(message)), custom_(custom) {}

  std::optional<int> os_code_;
  std::string message_;
  bool custom_ = false;
};

}  // namespace nuvex::core

/// Formats an IoError by its display text.
template <>
struct fmt::formatter<nuvex::core::IoError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const nuvex::core::IoError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

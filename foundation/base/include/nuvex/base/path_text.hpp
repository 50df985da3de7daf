#pragma once
// Path texts the operating system would read differently from how they read.

#include <string_view>

namespace nuvex::base {

/// The message of a path refused because it holds a NUL byte: the operating system would read
/// the path only up to that byte and so reach another file than the one named.
inline constexpr std::string_view nul_in_path_message = "path contains a NUL byte";

/// True when `path` holds a NUL byte (see nul_in_path_message).
constexpr bool path_holds_nul(std::string_view path) noexcept {
  return path.find('\0') != std::string_view::npos;
}

}  // namespace nuvex::base

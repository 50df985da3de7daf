#pragma once
// Small text helpers shared by the readers of the updater.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::update::detail {

/// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

/// The text without Unicode White_Space at both ends (the input is UTF-8).
std::string_view trim_unicode_space(std::string_view text);

/// An unsigned 64-bit decimal: one optional leading '+', then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

/// The operating system's text for an errno value.
std::string os_error_text(int errno_value);

}  // namespace nuvex::update::detail

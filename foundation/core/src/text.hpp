#pragma once
// Text helpers shared by the URI parser and the option readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::core::detail {

/// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Full Unicode lower-casing of UTF-8 text, final sigma included. Bytes that are not valid
/// UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view text);

/// Reads one optional "+" then one or more ASCII digits and nothing else, as a value no
/// larger than `max`. Leading zeros are allowed. Anything else gives none.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace nuvex::core::detail
